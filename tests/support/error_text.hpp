#pragma once
// The text of the error a call throws, for tests that check refusals case by case.
#include <gtest/gtest.h>

#include <string>

namespace gestrel::test {

// The text of the E that `call` throws; a test failure and "" when it throws nothing. An error of
// another type passes through.
template <class E, class F>
std::string error_text(F&& call) {
    try {
        call();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "accepted";
    return "";
}

}  // namespace gestrel::test
