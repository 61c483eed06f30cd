# Build step: the names of every symbol a host driver archive defines, as a C++ table, so the
# simulator can tell the driver's functions and variables from its own when it writes a trace.
#   cmake -DNM=... -DARCHIVE=... -DOUT=... -P DriverSymbolList.cmake
execute_process(COMMAND ${NM} --defined-only -P ${ARCHIVE} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${ARCHIVE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  # "name type value size"; archive member headers end in ':' and have no type.
  if(line MATCHES "^([^ ]+) ([TtDdBbRr]) ")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
set(body "")
foreach(n IN LISTS names)
  string(APPEND body "    \"${n}\",\n")
endforeach()
list(LENGTH names count)
file(WRITE ${OUT}.tmp
"// Generated from the host driver archive at build time.\n#include <cstddef>\n\n"
"extern \"C\" const char *const gSimDriverSymbolNames[] = {\n${body}    nullptr};\n"
"extern \"C\" const size_t gSimDriverSymbolCount = ${count};\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
