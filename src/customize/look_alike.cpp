#include "customize/look_alike.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include "config/errors.hpp"

namespace gestrel {

namespace {

const icu::Normalizer2& nfkc_casefold() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr)
        throw RuntimeError(std::string("ICU has no NFKC case folding: ") + u_errorName(status));
    return *normalizer;
}

// The spoof checker is only read after it is opened, which ICU allows from any thread.
const USpoofChecker& spoof_checker() {
    static const icu::LocalUSpoofCheckerPointer checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::LocalUSpoofCheckerPointer opened(uspoof_open(&status));
        if (U_FAILURE(status)) throw RuntimeError(std::string("ICU's spoof checker: ") + u_errorName(status));
        return opened;
    }();
    return *checker.getAlias();
}

icu::UnicodeString folded(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = nfkc_casefold().normalize(text, status);
    if (U_FAILURE(status)) throw RuntimeError(std::string("ICU cannot fold a text: ") + u_errorName(status));
    return out;
}

}  // namespace

std::string look_alike_key(const std::string& utf8) {
    // Folded before the skeleton (fullwidth forms and case) and after it (the skeleton's own capitals,
    // as "O" for the digit zero).
    const icu::UnicodeString text = folded(icu::UnicodeString::fromUTF8(utf8));
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString skeleton;
    uspoof_getSkeletonUnicodeString(&spoof_checker(), 0, text, skeleton, &status);
    if (U_FAILURE(status)) throw RuntimeError(std::string("ICU's confusable skeleton: ") + u_errorName(status));
    const icu::UnicodeString key = folded(skeleton);
    std::string out;
    key.toUTF8String(out);
    // One space for each run of spaces.
    std::string collapsed;
    for (char c : out) {
        if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
        collapsed += c;
    }
    return collapsed;
}

}  // namespace gestrel
