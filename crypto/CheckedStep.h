// One CryptoAPI call as one step of an operation, so that an operation reads as
// its list of steps. A step writes "Start <label>..." before the call and
// "<label> success..." after it; when the call fails, the description becomes
// systemErrorMessage(), read right after the call, and the error record is
// "<label>: " followed by the description. The records name the operation that
// runs the step and the step's line, as if the operation wrote them itself.
#pragma once

#include <cstddef>
#include <string>

#include "crypto/CapiHeaders.h"
#include "crypto/DataSigned.h"
#include "log/Log.h"
#include "text/Utf.h"

namespace orvex {
namespace detail {

// Where a step's records say they come from.
struct Origin {
    const char* func;
    std::size_t line;
};

class CheckedStep {
public:
    // Writes "Start <label>...".
    CheckedStep(std::wstring& description, const wchar_t* label, Origin origin)
        : description_(description), label_(label), origin_(origin) {
        PLOG_AT(plog::debug, origin_.func, origin_.line) << L"Start " << label_ << L"...";
    }

    // Makes the call, then writes succeeded() or failed(); gives the call's result
    // (a BOOL, or the handle or pointer that is null on failure).
    template <typename Call>
    auto run(Call call) const {
        auto result = call();
        if (result) {
            succeeded();
        } else {
            failed();
        }
        return result;
    }

    // Makes the call with AT_SIGNATURE, else with AT_KEYEXCHANGE: the key
    // specification that worked, or 0 after failed(). Writes no success record.
    template <typename Call>
    DWORD eitherKey(Call call) const {
        if (call(AT_SIGNATURE)) return AT_SIGNATURE;
        if (call(AT_KEYEXCHANGE)) return AT_KEYEXCHANGE;
        failed();
        return 0;
    }

    // "<label><qualifier> success...".
    void succeeded(const wchar_t* qualifier = L"") const {
        PLOG_AT(plog::debug, origin_.func, origin_.line) << label_ << qualifier << L" success...";
    }
    // The description and the error record "<label>: <description>"; false.
    bool failed() const { return failed(label_); }
    // The same with another label in the error record.
    bool failed(const wchar_t* recordLabel) const {
        description_ = DataSigned::systemErrorMessage();
        PLOG_AT(plog::error, origin_.func, origin_.line) << recordLabel << L": " << description_;
        return false;
    }

private:
    std::wstring& description_;
    const wchar_t* label_;
    Origin origin_;
};

// A failure the host finds itself: the description becomes text, and the error
// record holds the description alone; false.
inline bool refuse(std::wstring& description, const wchar_t* text, Origin origin) {
    description = text;
    PLOG_AT(plog::error, origin.func, origin.line) << description;
    return false;
}

// The same for a failure about the data file: the record adds ": " and the path,
// which never goes into the description.
inline bool refuse(std::wstring& description, const wchar_t* text, const char* path,
                   Origin origin) {
    description = text;
    PLOG_AT(plog::error, origin.func, origin.line) << description << L": " << toUtf16(path);
    return false;
}

// "(AT_SIGNATURE)" or "(AT_KEYEXCHANGE)", as the records name a key specification.
inline const wchar_t* keySpecQualifier(DWORD keySpec) {
    return keySpec == AT_SIGNATURE ? L"(AT_SIGNATURE)" : L"(AT_KEYEXCHANGE)";
}

// A request field as the traces show it: its text, or what stands for an empty one.
inline std::wstring orEmpty(const std::wstring& text, const wchar_t* whenEmpty) {
    return text.empty() ? std::wstring(whenEmpty) : text;
}

}  // namespace detail
}  // namespace orvex

// The operation and line that write the records.
#define STEP_ORIGIN() \
    ::orvex::detail::Origin { PLOG_GET_FUNC(), static_cast<std::size_t>(__LINE__) }

// A step whose records the caller completes (succeeded, failed, eitherKey).
#define CHECKED_STEP(description, label) \
    ::orvex::detail::CheckedStep((description), (label), STEP_ORIGIN())

// The common step: one call, checked; gives the call's result.
#define CHECKED_CALL(description, label, ...) \
    CHECKED_STEP(description, label).run([&] { return __VA_ARGS__; })

#define REFUSE(description, ...) ::orvex::detail::refuse((description), __VA_ARGS__, STEP_ORIGIN())
