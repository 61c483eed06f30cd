# The driver is built from one list of sources twice: for the host, linked with the simulator,
# and as the PE32+ image. Library folders add their files with edid_driver_sources().
#
#   edid_driver_sources(COMMON a.cpp ...)   sources of both builds
#   edid_driver_sources(HOST  a.cpp ...)    the host back ends
#   edid_driver_sources(IMAGE a.cpp ...)    the image's back ends and runtime support
#   edid_driver_sources(BOARD a.cpp ...)    this configuration's board sources (image only; the
#                                           simulator links its own)
#   edid_driver_sources(SHARED a.cpp ...)   constant data both sides use (the GUIDs): in the image,
#                                           and on the host one library the driver and the
#                                           simulator both link

set_property(GLOBAL PROPERTY EDID_COMMON_SOURCES "")
set_property(GLOBAL PROPERTY EDID_HOST_SOURCES "")
set_property(GLOBAL PROPERTY EDID_IMAGE_SOURCES "")
set_property(GLOBAL PROPERTY EDID_BOARD_SOURCES "")
set_property(GLOBAL PROPERTY EDID_SHARED_SOURCES "")

function(edid_driver_sources kind)
  set(files "")
  foreach(f IN LISTS ARGN)
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND files "${abs}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY EDID_${kind}_SOURCES ${files})
endfunction()

set(EDID_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/Include)

# Host driver: a static library of every common and host source. TEST_BUILD compiles the same
# sources with the test build's settings (EDID_TEST_BUILD).
function(edid_add_shared_data)
  get_property(shared GLOBAL PROPERTY EDID_SHARED_SOURCES)
  add_library(edid_shared STATIC ${shared})
  target_include_directories(edid_shared PUBLIC ${EDID_INCLUDE_DIR})
  target_compile_definitions(edid_shared PUBLIC EDID_HOST_BUILD)
endfunction()

function(edid_add_host_driver name)
  cmake_parse_arguments(ARG "TEST_BUILD" "" "" ${ARGN})
  get_property(common GLOBAL PROPERTY EDID_COMMON_SOURCES)
  get_property(host GLOBAL PROPERTY EDID_HOST_SOURCES)
  if(NOT common AND NOT host)
    message(FATAL_ERROR "no driver sources")
  endif()
  add_library(${name} STATIC ${common} ${host})
  target_include_directories(${name} PUBLIC ${EDID_INCLUDE_DIR})
  target_link_libraries(${name} PUBLIC edid_shared)
  target_compile_definitions(${name} PUBLIC EDID_HOST_BUILD)
  if(ARG_TEST_BUILD)
    target_compile_definitions(${name} PUBLIC EDID_TEST_BUILD)
  endif()
  # The driver is C-style code written for a freestanding target: keep the host build honest.
  # -finstrument-functions lets the simulator show constructor and entry spans on the timeline
  # (Platform/Trace/FunctionSpans.h) without tracing code in the driver. The hardware access
  # wrappers name no span and run at every register access, so they carry no hooks where the
  # compiler can leave them out (GCC; clang, for the fuzzers, has no such list).
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti -finstrument-functions
                         $<$<CXX_COMPILER_ID:GNU>:-finstrument-functions-exclude-file-list=Library/HardwareAccess/>)
  # The names the archive defines, linked with it, so traces name driver addresses as
  # symbol+offset (Platform/Image/DriverImage.h).
  set(list_cpp ${CMAKE_BINARY_DIR}/generated/${name}_symbols.cpp)
  add_custom_command(OUTPUT ${list_cpp}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DARCHIVE=$<TARGET_FILE:${name}> -DOUT=${list_cpp}
            -P ${CMAKE_SOURCE_DIR}/cmake/DriverSymbolList.cmake
    DEPENDS ${name} ${CMAKE_SOURCE_DIR}/cmake/DriverSymbolList.cmake
    COMMENT "symbols of ${name}"
    VERBATIM)
  # An object on every consumer's link line (an archive member nothing strongly refers to
  # would be left out).
  add_library(${name}_symbols OBJECT ${list_cpp})
  target_link_libraries(${name} INTERFACE "$<TARGET_OBJECTS:${name}_symbols>")
endfunction()

# The PE32+ image, built with clang for the Microsoft x64 target and linked with lld-link.
find_program(EDID_CLANG NAMES clang++ clang++-14)
find_program(EDID_LLD_LINK NAMES lld-link lld-link-14)

#   edid_add_image(NAME [BOARD_SOURCE file.cpp])   BOARD_SOURCE replaces this configuration's
#                                                  board sources (a board's generated record)
function(edid_add_image name)
  cmake_parse_arguments(ARG "" "BOARD_SOURCE" "" ${ARGN})
  if(NOT EDID_CLANG OR NOT EDID_LLD_LINK)
    message(FATAL_ERROR "the image needs clang++ and lld-link (Debian packages clang and lld)")
  endif()
  get_property(common GLOBAL PROPERTY EDID_COMMON_SOURCES)
  get_property(image GLOBAL PROPERTY EDID_IMAGE_SOURCES)
  get_property(board GLOBAL PROPERTY EDID_BOARD_SOURCES)
  get_property(shared GLOBAL PROPERTY EDID_SHARED_SOURCES)
  set(objdir ${CMAKE_BINARY_DIR}/image-obj)
  if(ARG_BOARD_SOURCE)
    set(board ${ARG_BOARD_SOURCE})
    set(objdir ${CMAKE_BINARY_DIR}/image-obj/${name})
  endif()
  # -Os: the driver waits on hardware, not on its own code, and size is what an integrator's
  # firmware volume pays for (at -O2 the memory routines alone were 1.9 KiB of unrolled vector
  # loops). -mgeneral-regs-only: the image also runs in SMM, and the processor does not save the
  # interrupted code's x87 and SSE registers on SMI entry, so the driver must not touch them: no
  # vector stores, no floating point. (A section per function would drop about 0.5 KiB of code
  # nothing calls, but every hardware access primitive stays in the image, where the trap engine's
  # tests run each one.)
  set(flags --target=x86_64-pc-windows-msvc -std=c++20 -Os -mgeneral-regs-only -ffreestanding -fno-exceptions
            -fno-rtti -mno-red-zone -fno-stack-protector -mno-stack-arg-probe -fshort-wchar -fno-builtin
            -Wall -Wextra -I${EDID_INCLUDE_DIR})
  set(objs "")
  foreach(src IN LISTS shared common image board)
    if(src MATCHES "^${CMAKE_BINARY_DIR}/")
      file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${src})
    else()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    endif()
    string(REPLACE "/" "_" objname "${rel}")
    set(obj ${objdir}/${objname}.obj)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${EDID_CLANG} ${flags} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "image: ${rel}"
      VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(out ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}.efi)
  set(map ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}.map)
  # /Brepro: the header's TimeDateStamp is a hash of the image, so one source gives one image.
  # /OPT:NOICF: distinct functions keep distinct addresses (folding identical ones saved 4 bytes,
  # too little for function pointers that compare equal). Section alignment stays 0x1000 and file
  # alignment 0x200 (the linker's defaults), as firmware loaders and memory protection expect.
  add_custom_command(OUTPUT ${out} ${map}
    COMMAND ${EDID_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /entry:_ModuleEntryPoint
            /nodefaultlib /dll /debug:none /Brepro /OPT:REF /OPT:NOICF /map:${map} /implib:${objdir}/${name}.lib
            /out:${out} ${objs}
    DEPENDS ${objs}
    COMMENT "image: ${name}.efi"
    VERBATIM)
  add_custom_target(${name}_image ALL DEPENDS ${out})
endfunction()

# An image whose board EDID source returns one board file's [edid] record, generated at build
# time: EdidOverrideDxe-<board>.efi beside the configuration's image.
function(edid_add_board_image board_file)
  get_filename_component(board_abs ${board_file} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
  get_filename_component(board ${board_abs} NAME_WE)
  set(src ${CMAKE_BINARY_DIR}/generated/BoardEdidSource-${board}.cpp)
  add_custom_command(OUTPUT ${src}
    COMMAND board-edid-source ${board_abs} ${src}
    DEPENDS board-edid-source ${board_abs}
    COMMENT "image: EDID record of ${board}"
    VERBATIM)
  edid_add_image(EdidOverrideDxe-${board} BOARD_SOURCE ${src})
endfunction()
