/*
 * Hands the arguments to RunServer, whose result becomes the exit status.
 */
#include "server/host/server_main.h"

int main(int argc, char** argv) {
    return kivo::host::RunServer(argc, argv);
}
