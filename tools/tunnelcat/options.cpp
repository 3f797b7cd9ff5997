/*
 * Parses tunnelcat's common flags into Options and reads the client key from its file. ParseArgs
 * walks the list once, splitting "--name=value" and otherwise taking the next argument as the
 * value. It then checks that the three required flags are present and that exactly one mode was
 * chosen.
 */
#include "tools/tunnelcat/options.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "internal/base/format.h"

namespace tarvosel::tunnelcat {

const char kUsage[] =
    "usage: tunnelcat --relay HOST:PORT --server-pub KEY --key-file FILE "
    "(--capture-list | --dest HOST:PORT)\n";

base::Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    // Only arguments starting with "--" are split, and only at the first '='. For example,
    // "--dest=h:1=x" gives the value "h:1=x".
    if (auto eq = name.find('='); eq != std::string::npos && name.starts_with("--")) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto take = [&](std::string& into) -> base::Status {
      if (!hasValue) {
        if (i + 1 >= args.size()) return base::Fail(base::Errorf("flag needs an argument: %s", name));
        value = args[++i];
      }
      into = value;
      return {};
    };
    base::Status st;
    if (name == "--relay") {
      st = take(o.relay);
    } else if (name == "--server-pub") {
      st = take(o.serverPub);
    } else if (name == "--key-file") {
      st = take(o.keyFile);
    } else if (name == "--dest") {
      st = take(o.dest);
    } else if (name == "--capture-list" && !hasValue) {
      o.captureList = true;
    } else {
      return base::Fail(base::Errorf("unknown argument %q", args[i]));
    }
    if (!st) return base::Fail(st.error());
  }
  if (o.relay.empty() || o.serverPub.empty() || o.keyFile.empty()) {
    return base::Fail(base::Error::New("--relay, --server-pub and --key-file are required"));
  }
  // Equal when both or neither mode is set. For example, captureList false and dest empty gives
  // false == false, which is an error.
  if (o.captureList == !o.dest.empty()) {
    return base::Fail(base::Error::New("give exactly one of --capture-list and --dest"));
  }
  return o;
}

base::Result<std::string> ReadKeyFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Fail(base::Errorf("open key file %s: cannot read it", path));
  std::ostringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  auto notSpace = [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
  auto b = std::find_if(s.begin(), s.end(), notSpace);
  auto e = std::find_if(s.rbegin(), s.rend(), notSpace).base();
  // b >= e when the file holds only spaces, tabs, CR and LF, as in " \n". Any other character
  // counts as key text.
  if (b >= e) return base::Fail(base::Errorf("key file %s is empty", path));
  return std::string(b, e);
}

}  // namespace tarvosel::tunnelcat
