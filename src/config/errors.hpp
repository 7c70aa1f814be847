#pragma once
// The program's error kinds. Each carries the exact message text the user or caller sees.
#include <stdexcept>
#include <string>

namespace gestrel {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct RuntimeError : Error {
    using Error::Error;
};
struct KeyError : Error {
    using Error::Error;
};
struct TypeError : Error {
    using Error::Error;
};
struct ValueError : Error {
    using Error::Error;
};
// A data file that gives one key twice in an object: it is never read, nor written over.
struct DuplicateKeyError : ValueError {
    using ValueError::ValueError;
};
struct FileNotFoundError : Error {
    using Error::Error;
};
struct NotImplementedError : Error {
    using Error::Error;
};

}  // namespace gestrel
