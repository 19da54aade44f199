// SPDX-License-Identifier: MIT
#include "call_guard.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "persist/store.h"

namespace vimo_c {
namespace {

// A fixed buffer, so that keeping a message (of an exhausted memory among others) cannot fail
// itself; a longer message is cut.
constexpr std::size_t messageCapacity = 1024;
thread_local char lastMessage[messageCapacity] = "";

}  // namespace

vimo_status refuse(vimo_status status, const char* message) noexcept {
  const std::size_t size = std::min(std::strlen(message), messageCapacity - 1);
  std::memcpy(lastMessage, message, size);
  lastMessage[size] = '\0';
  return status;
}

vimo_status statusOfCurrentException() noexcept {
  try {
    throw;
  } catch (const persist::OutcomeUnknown& error) {
    return refuse(VIMO_OUTCOME_UNKNOWN, error.what());
  } catch (const persist::Locked& error) {
    return refuse(VIMO_LOCKED, error.what());
  } catch (const persist::InvalidValue& error) {
    return refuse(VIMO_INVALID_VALUE, error.what());
  } catch (const persist::FeedGap& error) {
    return refuse(VIMO_FEED_GAP, error.what());
  } catch (const std::invalid_argument& error) {
    return refuse(VIMO_BAD_ARGUMENT, error.what());  // a position that the store cannot have
  } catch (const std::bad_alloc&) {
    return refuse(VIMO_STORE_ERROR, "vimo: out of memory");
  } catch (const std::exception& error) {
    // Every other failure of the store, and anything else that went wrong in the call (the
    // assertion library's error among them).
    return refuse(VIMO_STORE_ERROR, error.what());
  } catch (...) {
    return refuse(VIMO_STORE_ERROR, "vimo: the call failed with an exception of an unknown type");
  }
}

const char* lastError() noexcept { return lastMessage; }

}  // namespace vimo_c
