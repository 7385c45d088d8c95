/*
 * Turns app() into an exit status: 1 for zero, otherwise 0.
 */
#include "app/app.h"

int main() { return app() == 0; }
