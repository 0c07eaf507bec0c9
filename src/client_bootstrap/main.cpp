/*
 * Hands the arguments to the driver; if that returns, the exit status is 0.
 */
#include "client_bootstrap/driver.h"

int main(int argc, char** argv) {
  client_bootstrap::main(argc, argv);
}
