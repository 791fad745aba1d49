/*
 * Hands the process arguments to run_main and returns its result as the exit status.
 */
#include "main/entry.hpp"

int main(int argc, char** argv) { return zelph::run_main(argc, argv); }
