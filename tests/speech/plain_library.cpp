// A library whose checksum the tests pin: opening it runs its constructor, which leaves a mark of its own.
#include <cstdlib>

__attribute__((constructor)) static void leave_mark() { setenv("GESTREL_PLAIN_RAN", "1", 1); }
