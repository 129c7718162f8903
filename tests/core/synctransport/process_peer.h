// Outside programs as real test peers: openssl s_server, nginx and dante,
// each started in a private folder and ended by its process id.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zuvo::sync_test {

namespace fs = std::filesystem;

// Runs outside programs as test peers and learns about them from what they write: a child is
// forked with its output sent to a file, and waiting for it means reading that file again and
// again. OpenSslServer and NginxServer each own a ChildProcess. The first lets the system pick the
// port and parses it from the log; the second picks its ports beforehand, writes a configuration
// and probes until both accept. TLS use needs the certificate folder filled first, which
// make_certificates does. A peer that does not come up in time shows as port() 0 or ready() false.
inline fs::path make_temp_dir(const std::string& tag) {
  std::string tmpl = "/tmp/zuvo-" + tag + "-XXXXXX";
  // mkdtemp overwrites the six X in place, so it needs the writable buffer of `tmpl`; on failure
  // it gives null and the caller gets an empty path.
  const char* made = mkdtemp(tmpl.data());
  return made ? fs::path(made) : fs::path();
}

// A file that cannot be opened reads as an empty string, so a log can be polled before its program
// has created it.
inline std::string read_text(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The parentheses make the redirection cover a whole && chain rather than its last command alone.
inline bool run_shell(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0; }

// A test authority and a server certificate for `names` (SAN entries such
// as "DNS:localhost,IP:127.0.0.1"), and an unrelated self-signed one.
inline bool make_certificates(const fs::path& dir, const std::string& names) {
  std::string d = dir.string();
  // The && chain stops at the first failing step and makes the result false. ext.cnf comes first
  // because the signing step takes the SAN entries from it; the request in server.csr carries
  // none. self.pem is signed by its own key, so trust in ca.pem does not extend to it.
  return run_shell("cd " + d + " && printf 'subjectAltName=" + names +
                   "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext.cnf"
                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
                   " -out ca.pem -days 2 -subj '/CN=Zuvo Sync Test Authority'"
                   " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                   " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key"
                   " -out server.csr -subj '/CN=sync test'"
                   " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                   " -extfile ext.cnf -out server.pem"
                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout self.key"
                   " -out self.pem -days 2 -subj '/CN=self' -addext subjectAltName=" + names);
}

// One child process with its standard input on a pipe and its output in a file.
class ChildProcess {
 public:
  // Looks argv[0] up in PATH. If the pipe cannot be made, nothing starts and both handles stay -1.
  // A program that cannot be executed exits with 127, which the parent notices only by the missing
  // output.
  ChildProcess(std::vector<std::string> argv, fs::path output) : output_(std::move(output)) {
    std::ofstream(output_, std::ios::trunc).flush();  // no earlier run's text is read as this one's
    int in[2];
    // Close-on-exec keeps the write end out of this child and of children started later; a stray
    // copy there would hold the pipe open and hide the end of input after stdin_ is closed. The
    // copy dup2 makes on descriptor 0 does not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      // Standard output and error share this one open file and its offset, so neither overwrites
      // the other's text.
      int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> args;
      // The pointers refer to the child's own copy of argv, which stays alive until exec replaces
      // the process; execvp needs the closing null.
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
  }
  ~ChildProcess() { stop(); }
  // A copy would signal and reap the same process id a second time.
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void send(std::string_view text) {
    // The write result is dropped on purpose, and after stop() or a failed start the call does
    // nothing.
    if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
  }
  std::string output() const { return read_text(output_); }
  // Waits until the output holds `needle` (at most `limit`).
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    // The whole file is searched every 20 ms, so text printed before the call counts too. The
    // steady clock keeps the limit independent of changes to the system time.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (output().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Closes the input, asks the child to end and blocks until it has, so its files and ports are no
  // longer in use on return. Both handles are reset, which makes a second call, such as the
  // destructor's, harmless.
  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    // The guard matters: kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  fs::path output_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// A port that was free a moment ago on `address`.
inline uint16_t free_port(const char* address = "127.0.0.1") {
  // Binds to port 0, so the system picks a number, then reads it back and closes the socket.
  // Nothing reserves the number afterwards, so the caller should bind it soon.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// openssl s_server on `address`, one connection, printing the channel-binding
// exporter value of that connection.
class OpenSslServer {
  // Numbers the log files, so that several servers in one folder do not read each other's output;
  // the process id in the name does the same between test processes.
  static int next_id() {
    static std::atomic<int> n{0};
    return ++n;
  }

 public:
  OpenSslServer(const fs::path& dir, const std::string& cert, const std::string& key,
                const char* address = "127.0.0.1")
      : child_({"openssl", "s_server", "-accept", std::string(address) + ":0", "-cert", (dir / cert).string(), "-key",
                (dir / key).string(), "-keymatexport", "EXPORTER-Channel-Binding", "-keymatexportlen", "32",
                "-naccept", "1"},
               dir / ("s_server-" + std::to_string(::getpid()) + "-" + std::to_string(next_id()) + ".log")) {
    // s_server was told port 0 and prints the real address once it listens; without that line
    // port_ stays 0.
    if (child_.wait_for("ACCEPT ")) {
      std::string out = child_.output();
      auto at = out.find("ACCEPT ");
      auto line = out.substr(at, out.find('\n', at) - at);
      port_ = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    }
  }
  uint16_t port() const { return port_; }
  ChildProcess& child() { return child_; }
  // The hex value s_server printed, upper case.
  std::optional<std::string> keying_material() {
    // The value belongs to a connection, so a client has to complete its handshake with this
    // server for the wait to succeed.
    if (!child_.wait_for("Keying material: ")) return std::nullopt;
    std::string out = child_.output();
    // 17 is the length of "Keying material: ", and the 32 exported bytes are printed as 64 hex
    // digits.
    auto at = out.find("Keying material: ") + 17;
    return out.substr(at, 64);
  }

 private:
  ChildProcess child_;
  uint16_t port_ = 0;
};

// Debian's nginx in the foreground with one worker: plain HTTP and TLS on
// two loopback ports, every request logged with its connection serial.
class NginxServer {
 public:
  // `tls_dir` holds server.pem and server.key.
  explicit NginxServer(const fs::path& tls_dir)
      : dir_(make_temp_dir("nginx")), http_port_(free_port()), https_port_(free_port()) {
    fs::create_directories(dir_ / "tmp");
    std::ofstream conf(dir_ / "nginx.conf");
    const std::string d = dir_.string();
    // Logs, pid file and temporary folders all point into the private folder, so nginx needs no
    // system paths. The high keepalive_requests keeps nginx from closing a connection because of
    // its request count.
    conf << "error_log " << d << "/error.log;\npid " << d << "/nginx.pid;\nevents {}\nhttp {\n"
         << "  log_format conn '$connection $connection_requests $request_method $uri $status';\n"
         << "  access_log " << d << "/access.log conn;\n"
         << "  client_body_temp_path " << d << "/tmp; proxy_temp_path " << d << "/tmp;\n"
         << "  fastcgi_temp_path " << d << "/tmp; uwsgi_temp_path " << d << "/tmp; scgi_temp_path " << d
         << "/tmp;\n  keepalive_requests 100000;\n"
         << "  server {\n    listen 127.0.0.1:" << http_port_ << ";\n    listen 127.0.0.1:" << https_port_
         << " ssl;\n    ssl_certificate " << (tls_dir / "server.pem").string() << ";\n    ssl_certificate_key "
         << (tls_dir / "server.key").string() << ";\n"
         << "    location = /hello { return 200 'hello'; }\n"
         << "    location = /empty { return 204; }\n"
         << "    location / { return 404; }\n  }\n}\n";
    // Closing flushes the configuration to disk before nginx reads it.
    conf.close();
    // With no daemon and no master process, the forked child is the serving process itself, so
    // stop() signals and reaps the right one.
    child_.emplace(std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf", "-g",
                                            "daemon off; master_process off;"},
                   dir_ / "nginx.out");
    ready_ = wait_listening(http_port_) && wait_listening(https_port_);
  }
  ~NginxServer() {
    // nginx has to be gone before its folder is removed, since it writes there while running.
    child_.reset();
    fs::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  uint16_t http_port() const { return http_port_; }
  uint16_t https_port() const { return https_port_; }
  std::string access_log() const { return read_text(dir_ / "access.log"); }
  std::string diagnostics() const { return read_text(dir_ / "nginx.out") + read_text(dir_ / "error.log"); }
  // Connection serials of the logged requests, in order.
  std::vector<std::string> connections() const {
    std::vector<std::string> out;
    std::istringstream in(access_log());
    // The log format starts with the connection serial: "7 2 GET /hello 200" yields "7". A serial
    // that comes up again means the connection was reused.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find(' ')));
    return out;
  }

 private:
  static bool wait_listening(uint16_t port) {
    // Tries for about five seconds, 250 times with 20 ms between. A probe connects and closes
    // without sending a request.
    for (int i = 0; i < 250; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  fs::path dir_;
  uint16_t http_port_, https_port_;
  // Optional because the configuration must be written before the child can start.
  std::optional<ChildProcess> child_;
  bool ready_ = false;
};

}  // namespace zuvo::sync_test
