/*
 * Passes the arguments and standard streams to RunDxesim, whose result becomes the exit status.
 */
#include <iostream>

#include "Cli.h"

int main(int argc, char **argv) { return sim::dxesim::RunDxesim(argc, argv, std::cout, std::cerr); }
