// tunnelcat's command line:
//
//   tunnelcat --relay HOST:PORT --server-pub KEY --key-file FILE
//             (--capture-list | --dest HOST:PORT)
//
// The client's private key is read from FILE (key text), never taken from
// the command line, where other users of the machine could see it.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tarvosel::tunnelcat {

struct Options {
  std::string relay;
  std::string serverPub;
  std::string keyFile;
  bool captureList = false;
  std::string dest;
};

extern const char kUsage[];

// "--name value" and "--name=value" both work.
base::Result<Options> ParseArgs(const std::vector<std::string>& args);

// The key text in path, white space around it removed.
base::Result<std::string> ReadKeyFile(const std::string& path);

}  // namespace tarvosel::tunnelcat
