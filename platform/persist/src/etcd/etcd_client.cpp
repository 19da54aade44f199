// The etcd gateway client: each request through the retry rules' rotation of members, on a
// connection of the transport, with the login's token.
#include "etcd_client.h"

#include <sodium.h>

#include <cstdlib>
#include <utility>

#include "etcd_login.h"
#include "etcd_transport.h"

namespace persist {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

std::string toBase64(const std::string& bytes) {
  // The length macro counts the terminating zero too: 3 bytes ask for 5 characters, 4 of base64
  // and the zero, and empty input asks for 1, which leaves an empty string.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating zero
  return text;
}

struct PERSIST_ETCD_NO_EXPORT EtcdClient::Impl {
  explicit Impl(const EtcdSettings& given)
      : settings(given),
        transport(settings),
        rotation(settings.endpoints, settings.timeout, settings.user),
        login(settings) {}

  // Runs `attempt(connection, member, token, time left, answer)` through the rotation of
  // members, logged in if the settings name a user.
  template <typename Try>
  void withMembers(const std::string& what, Clock::time_point deadline, Effect effect,
                   const Try& attempt, const std::function<void(const Answer&)>& read) {
    // One connection serves every attempt of this call, whichever member it goes to; a login made
    // on the way takes another in token().
    const EtcdTransport::Connection connection(transport);
    std::string used;  // the token of the last attempt, dropped if it expired
    rotation.run(
        what, deadline, effect,
        [&](std::size_t member, Clock::duration left, Json& answer) {
          // Asked for before each attempt, not once per call: after login.forget() the next
          // attempt finds no token and logs in again.
          used = token(deadline);
          return attempt(connection, member, used, left, answer);
        },
        login.used() ? std::function<void()>([&] { login.forget(used); }) : std::function<void()>(),
        read);
  }

  // Runs inside an attempt of withMembers(), so a login is a rotation nested in another, under the
  // same deadline. EtcdLogin holds its mutex meanwhile; the nested run sends an empty token and
  // has no renewal, since a call back into the login would lock that mutex again.
  std::string token(Clock::time_point deadline) {
    return login.token([this, deadline](const Json& request) {
      std::string made;
      const std::string body = request.dump();
      const EtcdTransport::Connection connection(transport);
      rotation.run(
          "the login", deadline, Effect::reads,
          [&](std::size_t member, Clock::duration left, Json& answer) {
            return transport.exchange(connection, member, "auth/authenticate", body, "", left,
                                      answer);
          },
          {},
          [&](const Answer& answer) {
            // An answer without a token counts as the member's failure, so the login moves on to
            // the next member; in EtcdLogin an empty token means that there is none.
            made = answer.text("token");
            if (made.empty()) {
              throw BadAnswer("etcd gave no token for the login of " + settings.user);
            }
          });
      return made;
    });
  }

  // Comes first because members are initialised in the order of declaration, and the other three
  // are built from it.
  EtcdSettings settings;
  EtcdTransport transport;
  MemberRotation rotation;
  EtcdLogin login;
};

EtcdClient::EtcdClient(const EtcdSettings& settings) : impl_(std::make_unique<Impl>(settings)) {}

EtcdClient::~EtcdClient() = default;

void EtcdClient::post(const char* method, const Json& request, const std::string& what,
                      Effect effect, Clock::time_point deadline,
                      const std::function<void(const Answer&)>& read) {
  // Serialised once, so every member is sent the same bytes: a guarded write of the store depends
  // on a resend carrying the same marker key.
  const std::string body = request.dump();
  impl_->withMembers(
      what, deadline, effect,
      [&](const EtcdTransport::Connection& connection, std::size_t member, const std::string& token,
          Clock::duration left, Json& answer) {
        return impl_->transport.exchange(connection, member, method, body, token, left, answer);
      },
      read);
}

Clock::time_point EtcdClient::deadline() const { return Clock::now() + impl_->settings.timeout; }

void EtcdClient::watch(const Json& create, std::chrono::milliseconds wait,
                       const std::function<bool(const Answer&)>& onMessage) {
  const std::string body = Json{{"create_request", create}}.dump();
  // The revision travels as a decimal string, so "42" becomes 42 and a missing one 0; a JSON
  // number here would make value() throw.
  const std::uint64_t startRevision =
      std::strtoull(create.value("start_revision", std::string("0")).c_str(), nullptr, 10);
  impl_->withMembers(
      "the watch", deadline(), Effect::reads,
      [&](const EtcdTransport::Connection& connection, std::size_t member, const std::string& token,
          Clock::duration left, Json& answer) {
        return impl_->transport.watch(connection, member, body, startRevision, token, left, wait,
                                      onMessage, answer);
      },
      [](const Answer&) {});
}

}  // namespace persist
