/*
 * Hands the command line to tarvicMain, whose result becomes the exit status.
 */
#include "tarvic_internal.h"

int main(int argc, char **argv) {
    return tarvicMain(argc, argv);
}
