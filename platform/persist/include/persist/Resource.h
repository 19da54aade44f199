// SPDX-License-Identifier: MIT
// The persistence client: registers the process as a store client and reads and writes string
// attributes by path, plain and secret.
#pragma once

#include <string>

#include "persist/persist_export.h"

/// Thread-safe: registration calls are serialised, gets and sets of many threads run side by side.
class PERSIST_EXPORT Resource {
 public:
  /// Registers the process as a store client called `name`. Registering the name that is
  /// registered already is accepted (a client library unloaded and loaded again does it). Raises
  /// std::logic_error if a client of another name is registered, and whatever the store raises;
  /// the registration is then as it was.
  static void RegisterPersistClient(std::string name);

  /// Ends the registration. Raises std::logic_error if no client is registered.
  static void UnregisterPersistClient();

  /// Returns the value of the plain attribute at `path`, or the empty string if there is none;
  /// sets `found` to true only if the attribute exists. Served also while no client is
  /// registered, as when a disconnect on another thread overtakes the call.
  static std::string getStringAttributeByPathUnconverted(const std::string& path, bool& found);

  /// As getStringAttributeByPathUnconverted, for the secret attribute at `path`.
  static std::string getStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                               bool& found);

  /// Stores `value` as the plain attribute at `path` and returns true if it was stored. Served
  /// also while no client is registered. Raises whatever the store raises.
  static bool setStringAttributeByPathUnconverted(const std::string& path,
                                                  const std::string& value);

  /// As setStringAttributeByPathUnconverted, for the secret attribute at `path`.
  static bool setStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                        const std::string& value);
};
