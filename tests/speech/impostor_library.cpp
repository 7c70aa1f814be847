// A library that is not Vosk: opening it runs its constructor, which leaves a mark in the environment.
#include <cstdlib>

__attribute__((constructor)) static void leave_mark() { setenv("GESTREL_IMPOSTOR_RAN", "1", 1); }
