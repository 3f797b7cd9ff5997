// The client's own X25519 key: made on first start, kept in the user's
// credential store ("tarvosel/client-private-key"), read on every later
// start. The relay server knows the client by the matching public key, which
// the user copies from the tray menu.
//
// The private key text never appears in an error, a log line or a message:
// errors about it carry only lengths and positions.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarvosel::trayrelay {

inline constexpr std::string_view kClientKeyCredential = "tarvosel/client-private-key";

// The user's credential store. Values are the text's bytes exactly (no
// terminator, no conversion).
class credentialStore {
 public:
  virtual ~credentialStore() = default;
  struct ReadResult {
    std::string value;
    bool found = false;
  };
  // found false with no error when the target does not exist.
  virtual base::Result<ReadResult> Read(std::string_view target) = 0;
  // Creates or replaces target; an empty value is refused.
  virtual base::Status Write(std::string_view target, std::string_view value) = 0;
};

// The platform's store: the Credential Manager on Windows (a generic
// credential, persisted for this user on this computer), a file readable by
// the user alone in the configuration folder on Linux.
std::unique_ptr<credentialStore> defaultCredentialStore();

struct ResolvedKey {
  std::string privateKey;  // 44-character key text
  bool created = false;    // made and stored just now
};

// Reads the stored key, or makes and stores a new one.
base::Result<ResolvedKey> ResolvePrivateKey();
base::Result<ResolvedKey> resolvePrivateKey(credentialStore& store);

// The 44-character text of the key that privateKey holds, white space and
// line breaks removed.
base::Result<std::string> canonicalPrivateKey(std::string_view privateKey);

// The public key text for a private key text.
base::Result<std::string> PublicKey(std::string_view privateKey);

// Puts text on the clipboard as Unicode text (Windows); the Linux stand-in
// prints it to standard output.
base::Status CopyText(std::string_view text);

}  // namespace tarvosel::trayrelay
