/*
 * Builds errors as a linked chain whose messages and causes are held through shared pointers, so
 * that copies share the texts instead of duplicating them. The queries walk the chain from the
 * outermost error inwards, and a sensitive message is wiped when its last holder lets go.
 */
#include "util/error.hpp"

#include <sodium.h>

namespace vorlen {

namespace {

// Holds a secret message; the bytes are wiped before the memory goes back.
struct WipingDelete {
    void operator()(const std::string* text) const {
        // Casting the const away is allowed because sensitive() made the string as a non-const
        // object.
        auto* owned = const_cast<std::string*>(text);
        if (!owned->empty()) sodium_memzero(owned->data(), owned->size());
        delete owned;
    }
};

}  // namespace

Error::Error(std::string message)
    : message_(std::make_shared<const std::string>(std::move(message))) {}

Error::Error(std::string message, Error cause)
    : message_(std::make_shared<const std::string>(std::move(message))),
      cause_(std::make_shared<const Error>(std::move(cause))) {}

Error::Error(std::shared_ptr<const std::string> message, bool sensitive)
    : message_(std::move(message)), sensitive_(sensitive) {}

Error Error::sensitive(std::string message) {
    // Copy, then wipe the argument: a swap would leave short texts in its inline buffer.
    auto* held = new std::string(message);
    if (!message.empty()) sodium_memzero(message.data(), message.size());
    return Error(std::shared_ptr<const std::string>(held, WipingDelete{}), true);
}

Error Error::os(int errno_value, std::string message) {
    Error error(std::move(message));
    error.os_code_ = errno_value;
    return error;
}

// Wrapping leaves the new outer error's own value at 0, so the walk passes over contexts and finds
// the wrapped errno.
int Error::os_code() const {
    for (const Error* e = this; e != nullptr; e = e->cause())
        if (e->os_code_ != 0) return e->os_code_;
    return 0;
}

std::string Error::full_text() const {
    std::string text = *message_;
    for (const Error* inner = cause(); inner != nullptr; inner = inner->cause()) {
        text += ": ";
        text += inner->message();
    }
    return text;
}

bool Error::is_sensitive() const {
    for (const Error* e = this; e != nullptr; e = e->cause())
        if (e->sensitive_) return true;
    return false;
}

std::string Error::loggable_text() const {
    std::string text;
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (!text.empty()) text += ": ";
        if (e->sensitive_) {
            text += kSecretPlaceholder;
            // Even plain causes below a sensitive message are left out: "opening wallet" around
            // such an error gives "opening wallet: " and the placeholder.
            break;
        }
        text += e->message();
    }
    return text;
}

Error unexpected_end_error() { return Error("io error: unexpected end of file"); }

}  // namespace vorlen
