/*
 * Maps error numbers to fixed English sentences and controller errors to the names of their
 * constants. Both functions are plain switches that keep no state and ask the system nothing, so a
 * given code yields the same text on any machine and in any display language. Neither one fails or
 * returns an empty string: a value outside the switch gets a fallback text.
 */
#include "platform/system_messages.hpp"

#include "platform/windows_types.hpp"

namespace gestrel::platform {

// Success has a sentence of its own, so a caller has to judge failure by the code and not by
// whether text came back. The texts carry no trailing line break.
std::string system_message_text(std::uint32_t error_code) {
    switch (error_code) {
        case ERROR_SUCCESS: return "The operation completed successfully.";
        case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
        case ERROR_ACCESS_DENIED: return "Access is denied.";
        case ERROR_INVALID_HANDLE: return "The handle is invalid.";
        case ERROR_NOT_READY: return "The device is not ready.";
        case ERROR_NOT_SUPPORTED: return "The request is not supported.";
        case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
        case ERROR_DEVICE_NOT_CONNECTED: return "The device is not connected.";
        // Keeps the number in decimal so that an unlisted code can still be looked up: 4321 gives
        // "Unknown error 4321."
        default: return "Unknown error " + std::to_string(error_code) + ".";
    }
}

std::string controller_error_name(ControllerError error) {
    // Without a default label, a compiler that checks enum switches can point out an enumerator
    // added later but not named here.
    switch (error) {
        case ControllerError::none: return "VIGEM_ERROR_NONE";
        case ControllerError::bus_not_found: return "VIGEM_ERROR_BUS_NOT_FOUND";
        case ControllerError::no_free_slot: return "VIGEM_ERROR_NO_FREE_SLOT";
        case ControllerError::invalid_target: return "VIGEM_ERROR_INVALID_TARGET";
        case ControllerError::removal_failed: return "VIGEM_ERROR_REMOVAL_FAILED";
        case ControllerError::already_connected: return "VIGEM_ERROR_ALREADY_CONNECTED";
        case ControllerError::target_uninitialized: return "VIGEM_ERROR_TARGET_UNINITIALIZED";
        case ControllerError::target_not_plugged_in: return "VIGEM_ERROR_TARGET_NOT_PLUGGED_IN";
        case ControllerError::bus_version_mismatch: return "VIGEM_ERROR_BUS_VERSION_MISMATCH";
        case ControllerError::bus_access_failed: return "VIGEM_ERROR_BUS_ACCESS_FAILED";
        case ControllerError::callback_already_registered: return "VIGEM_ERROR_CALLBACK_ALREADY_REGISTERED";
        case ControllerError::callback_not_found: return "VIGEM_ERROR_CALLBACK_NOT_FOUND";
        case ControllerError::bus_already_connected: return "VIGEM_ERROR_BUS_ALREADY_CONNECTED";
        case ControllerError::bus_invalid_handle: return "VIGEM_ERROR_BUS_INVALID_HANDLE";
        case ControllerError::xusb_userindex_out_of_range: return "VIGEM_ERROR_XUSB_USERINDEX_OUT_OF_RANGE";
        case ControllerError::invalid_parameter: return "VIGEM_ERROR_INVALID_PARAMETER";
        case ControllerError::not_supported: return "VIGEM_ERROR_NOT_SUPPORTED";
    }
    // Reached by a value that matches no case, such as one cast from an arbitrary integer; running
    // off the end without a return would be undefined behaviour.
    return "VIGEM_ERROR_UNKNOWN";
}

}  // namespace gestrel::platform
