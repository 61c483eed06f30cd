# Writes a C++ source that holds the board file INPUT as a string: cmake -DINPUT= -DOUTPUT= -P.
file(READ "${INPUT}" text)
string(FIND "${text}" ")dxesim_board\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string terminator )dxesim_board\"")
endif()
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include \"DefaultBoard.h\"\n\n"
  "namespace sim::dxesim {\n\n"
  "std::string_view DefaultBoardText() {\n"
  "  static constexpr char kText[] = R\"dxesim_board(${text})dxesim_board\";\n"
  "  return {kText, sizeof(kText) - 1};\n"
  "}\n\n"
  "}  // namespace sim::dxesim\n")
