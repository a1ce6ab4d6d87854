// Running one operation on a provider context: the page's own, or one opened
// for this call alone and released after it.
#pragma once

#include <string>

#include "crypto/CapiHeaders.h"
#include "crypto/DataSigned.h"

namespace orvex {
namespace detail {

// Runs operation(handle) on the page's context when it sent one, else on a
// context opened for this one call and released whatever the operation gave.
// A failed release must not hide the operation's outcome or its description.
template <typename Operation>
bool onProviderContext(HCRYPTPROV handleProvider, bool useHandleProvider,
                       const std::wstring& containerName, const std::wstring& providerAlias,
                       const std::wstring& password, std::wstring& description,
                       Operation operation) {
    if (useHandleProvider) return operation(handleProvider);
    HCRYPTPROV ownHandle = 0;
    if (!DataSigned::openProvider(containerName, providerAlias, password, description,
                                  &ownHandle)) {
        return false;
    }
    const bool done = operation(ownHandle);
    std::wstring releaseDescription;
    DataSigned::closeProvider(ownHandle, releaseDescription);
    return done;
}

}  // namespace detail
}  // namespace orvex
