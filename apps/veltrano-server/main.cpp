/*
 * Passes the process arguments straight to runServer and returns its result as the exit status.
 */
#include "server/startup.h"

int main(int argc, char** argv) { return veltrano::server::runServer(argc, argv); }
