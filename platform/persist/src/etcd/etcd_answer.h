// Checked reading of the gateway's answers. A member may send anything: every field is read
// through these accessors, which check its JSON type and raise BadAnswer for another one, so
// that an answer of another shape counts as that member's failure and never as the JSON
// library's own error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "persist/store.h"

namespace persist {

/// An answer that is not what the gateway sends. The client takes it as a failure of the member
/// that sent it and tries the next one; its words become that member's failure.
class BadAnswer : public StoreError {
 public:
  using StoreError::StoreError;
};

/// A read-only view of one JSON object of an answer. The gateway leaves out fields at their zero
/// value (0, "", false, an empty list), so a missing field reads as that value; a field of
/// another type raises BadAnswer.
class Answer {
 public:
  /// A view of `json`, an object or null (nothing); raises BadAnswer for another type.
  explicit Answer(const nlohmann::json& json);

  /// Whether there is an object here, rather than nothing.
  bool present() const { return json_->is_object(); }

  /// The object at `name`; nothing if it is missing.
  Answer object(const char* name) const;
  /// The list at `name`, empty if it is missing; each element must be an object.
  std::size_t count(const char* name) const;
  /// The element `index` of the list at `name`; nothing past its end.
  Answer element(const char* name, std::size_t index) const;
  /// The boolean at `name`; false if it is missing.
  bool flag(const char* name) const;
  /// The string at `name`; empty if it is missing.
  std::string text(const char* name) const;
  /// The number at `name`: etcd's 64-bit numbers come as strings of digits, the gateway's codes
  /// as JSON numbers; 0 if it is missing.
  std::uint64_t number(const char* name) const;
  /// The bytes that the base64 string at `name` carries, as keys and values come; empty if it is
  /// missing.
  std::string bytes(const char* name) const;

 private:
  const nlohmann::json& field(const char* name) const;
  const nlohmann::json& list(const char* name) const;
  [[noreturn]] static void wrongType(const char* name, const char* expected);

  const nlohmann::json* json_;
};

}  // namespace persist
