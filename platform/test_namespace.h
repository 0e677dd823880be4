// For tests: a child process with a network namespace and a mount
// namespace of its own, where /etc/hosts names localhost both ::1 and
// 127.0.0.1 (in that order) and nftables rules may filter loopback. All of
// it, rules included, vanishes with the child, however the check ends.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace test_namespace {

inline bool run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs check() (returning "" on success, else what failed) in such a child,
// with nft_rules (nft -f syntax, may be empty) loaded there first. Returns
// what the child reports, or "skip: ..." when the namespace cannot be made.
template <typename Check>
std::string in_namespace(const std::string& nft_rules, Check check) {
  int report[2];
  if (pipe(report) < 0) return "skip: no pipe";
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    auto say = [&](const std::string& text) {
      if (write(report[1], text.data(), text.size()) < 0) _exit(2);
      _exit(0);
    };
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) < 0) say("skip: namespaces not permitted");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
      say("skip: mounts not private");
    char hosts[] = "/tmp/torvane-hosts-XXXXXX";
    int file = mkstemp(hosts);
    const char text[] = "::1 localhost\n127.0.0.1 localhost\n";
    if (file < 0 || write(file, text, sizeof text - 1) < 0) say("skip: no hosts file");
    close(file);
    bool bound = mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    unlink(hosts);
    if (!bound) say("skip: /etc/hosts cannot be replaced");
    if (!run_quietly("ip link set lo up")) say("skip: no loopback in the namespace");
    if (!nft_rules.empty()) {
      char rules[] = "/tmp/torvane-nft-XXXXXX";
      int rule_file = mkstemp(rules);
      bool written = rule_file >= 0 && write(rule_file, nft_rules.data(), nft_rules.size()) >= 0;
      close(rule_file);
      bool loaded = written && run_quietly(std::string("nft -f ") + rules);
      unlink(rules);
      if (!loaded) say("skip: nft cannot filter in the namespace");
    }
    say(check());
  }
  close(report[1]);
  std::string said;
  char chunk[512];
  ssize_t got;
  while ((got = read(report[0], chunk, sizeof chunk)) > 0)
    said.append(chunk, static_cast<std::size_t>(got));
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) said += " (the child failed)";
  return said;
}

// Drops every TCP SYN to ::1: connects there get no answer at all.
inline const char* const DROP_IPV6_SYN =
    "table inet torvane_test {\n"
    "  chain input {\n"
    "    type filter hook input priority 0;\n"
    "    ip6 daddr ::1 tcp flags syn drop\n"
    "  }\n"
    "}\n";

}  // namespace test_namespace
