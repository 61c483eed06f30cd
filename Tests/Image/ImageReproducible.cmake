# Builds the image in two fresh build folders of the source tree, at different paths, and
# compares both with each other and with this build's image, byte for byte.
#   cmake -DSOURCE=<tree> -DWORK=<scratch folder> -DREFERENCE=<this build's .efi>
#         -DGENERATOR=<generator> -DCXX=<host compiler> -P ImageReproducible.cmake
foreach(var SOURCE WORK REFERENCE GENERATOR CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ImageReproducible.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
set(images "")
foreach(dir first second/deeper)
  set(build ${WORK}/${dir})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${build} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
                          -DEDID_BUILD_IMAGE=ON
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring ${build} failed:\n${out}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target EdidOverrideDxe_image --parallel 2
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the image in ${build} failed:\n${out}")
  endif()
  list(APPEND images ${build}/bin/EdidOverrideDxe.efi)
endforeach()

list(GET images 0 first)
foreach(other IN LISTS images REFERENCE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${first} ${other} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${first} and ${other} differ: the image is not reproducible")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
message(STATUS "two fresh builds and this build give one image")
