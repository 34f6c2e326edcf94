/*
 * Hands control to the runner, which ends the process itself.
 */
#include "lib/run.hpp"

int main() { qel::lib::run(); }
