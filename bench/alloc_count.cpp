// Counts the heap allocations the service makes per request. The whole service
// runs in-process on an ephemeral loopback port with one event loop; a client
// on this thread sends each kind of request N times on a keep-alive connection
// that has already served a few of them, and the tool prints what the
// service's thread allocated per request: calls of the malloc family (which
// operator new, OpenSSL and expat all end in), how many of those came through
// operator new, and the bytes asked for. Two scenarios keep 64 connections
// with a request in flight at once, as a load generator does, so that memory
// that one request at a time would find cached shows up.
//
//   latchkey_alloc_count [N] [--trace]
//
// With --trace, the call stacks of the allocations made while measuring are
// gathered as well, and the most frequent ones are printed per scenario,
// resolved with addr2line.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "http/server.hpp"
#include "log/logger.hpp"
#include "service.hpp"

// --- counting

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

std::atomic<std::uint64_t> gAllocs{0}, gBytes{0}, gNews{0};
// The client's own allocations, and the tool's bookkeeping, are not counted.
thread_local bool tExcluded = false;

// Stack gathering for --trace: off unless measuring with it.
constexpr int kFrames = 24;
using Stack = std::array<void*, kFrames>;
std::atomic<bool> gTracing{false};
thread_local bool tInTrace = false;
std::vector<Stack>* gStacks = nullptr;  // touched by the service's one thread only

void noteStack() {
  if (!gTracing.load(std::memory_order_relaxed) || tInTrace) return;
  tInTrace = true;
  Stack s{};
  int n = backtrace(s.data(), kFrames);
  (void)n;
  gStacks->push_back(s);
  tInTrace = false;
}

inline void count(std::size_t bytes) {
  if (tExcluded || tInTrace) return;
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(bytes, std::memory_order_relaxed);
  noteStack();
}

}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  count(n);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  count(n * size);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  count(n);
  return __libc_realloc(p, n);
}
void free(void* p) {
  __libc_free(p);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  count(n);
  return __libc_memalign(alignment, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
  count(n);
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  count(n);
  void* p = __libc_memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}

// operator new ends in malloc (counted there); it is only tallied here.
void* operator new(std::size_t n) {
  if (!tExcluded) gNews.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (!tExcluded) gNews.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (!tExcluded) gNews.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  if (posix_memalign(&p, std::max(sizeof(void*), static_cast<std::size_t>(a)), n ? n : 1) != 0)
    throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return operator new(n, a);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace {

struct Counts {
  std::uint64_t allocs, news, bytes;
};
Counts now() {
  return {gAllocs.load(), gNews.load(), gBytes.load()};
}

// --- the client

class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Connection() { ::close(fd_); }

  // Sends `request` and reads its answer; returns the status, the body in `body`.
  int exchange(const std::string& request, std::string& body) {
    return sendOnly(request) ? answer(body) : 0;
  }

  bool sendOnly(const std::string& request) {
    for (std::size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one answer; returns its status, the body in `body`.
  int answer(std::string& body) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    int status = std::atoi(head.c_str() + 9);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos)
      length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
    while (buf_.size() < length)
      if (!fill()) return 0;
    body = buf_.substr(0, length);
    buf_.erase(0, length);
    return status;
  }

 private:
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers, const std::string& body = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: bench\r\n";
  for (auto& h : headers) r += h + "\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

std::string field(const std::string& json, const char* name) {
  auto v = boost::json::parse(json);
  return std::string(v.as_object().at(name).as_string());
}

// --- the trace report

// "function at file:line" for one return address, through addr2line.
std::string describe(void* address) {
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return "?";
  auto offset = reinterpret_cast<std::uintptr_t>(address) -
                reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1;
  char cmd[1024];
  std::snprintf(cmd, sizeof cmd, "addr2line -C -f -i -e '%s' 0x%lx 2>/dev/null", info.dli_fname,
                static_cast<unsigned long>(offset));
  std::string out;
  if (FILE* p = ::popen(cmd, "r")) {
    char line[4096];
    std::vector<std::string> lines;
    while (std::fgets(line, sizeof line, p)) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines.push_back(l);
    }
    ::pclose(p);
    // Pairs of function and location, innermost inlined one first.
    for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
      std::string fn = lines[i];
      if (fn.size() > 110) fn = fn.substr(0, 107) + "...";
      std::string where = lines[i + 1];
      if (auto slash = where.rfind('/'); slash != std::string::npos)
        where = where.substr(slash + 1);
      // The outermost function, where the code physically is, and the
      // innermost location, which names the line that allocates.
      if (i == 0) out = where;
      if (i + 2 >= lines.size()) out = fn + "  " + out;
    }
  }
  if (out.empty()) {
    const char* base = std::strrchr(info.dli_fname, '/');
    out = std::string(base ? base + 1 : info.dli_fname) + "+" + std::to_string(offset);
  }
  return out;
}

void printStacks(std::vector<Stack>& stacks, int requests) {
  std::map<Stack, int> byStack;
  for (auto& s : stacks) ++byStack[s];
  std::vector<std::pair<int, Stack>> sorted;
  for (auto& [s, n] : byStack) sorted.push_back({n, s});
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::map<void*, std::string> names;
  for (std::size_t i = 0; i < sorted.size() && i < 30; ++i) {
    auto& [n, s] = sorted[i];
    std::printf("  %.2f per request:\n", static_cast<double>(n) / requests);
    // The frames from the first one outside this tool's allocation functions
    // to the event loop's dispatch, which every stack then shares.
    int shown = 0;
    bool inner = true;
    for (int f = 0; f < kFrames && s[f] && shown < 12; ++f) {
      auto& name = names[s[f]];
      if (name.empty()) name = describe(s[f]);
      if (inner &&
          (name.find("alloc_count.cpp") != std::string::npos || name.starts_with("operator new") ||
           name.starts_with("malloc") || name.starts_with("realloc") || name.starts_with("calloc")))
        continue;
      inner = false;
      if (name.find("executor_function::complete") != std::string::npos ||
          name.find("scheduler::") != std::string::npos)
        break;
      std::printf("      %s\n", name.c_str());
      ++shown;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int n = 10000;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--trace") == 0)
      trace = true;
    else
      n = std::max(1, std::atoi(argv[i]));
  }
  tExcluded = true;
  // The first backtrace() loads the unwinder; that is done before anything counts.
  Stack warm{};
  backtrace(warm.data(), kFrames);

  const std::string key = "alloc-count-signing-key-0123456789abcdef";
  const std::string password = "alloc count password";
  latchkey::Service service(latchkey::ServiceSettings{key, password});
  // Tokens signed with another key, which the gate refuses.
  latchkey::Service foreign(latchkey::ServiceSettings{key + "-other", password});
  latchkey::Logger log(STDERR_FILENO, false, "http");
  latchkey::http::Server server(service.router(), log, 1);
  if (auto failure = server.listen("127.0.0.1:0")) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    return 1;
  }
  latchkey::http::Server foreignServer(foreign.router(), log, 1);
  if (auto failure = foreignServer.listen("127.0.0.1:0")) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    return 1;
  }
  std::thread serving([&] { server.serve(); });
  std::thread foreignServing([&] {
    tExcluded = true;
    foreignServer.serve();
  });

  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const std::string loginBody = "username=jon&password=alloc+count+password";
  const std::string login = request("POST", "/login", {form}, loginBody);
  std::string body;
  std::string access, refresh, foreignAccess;
  {
    Connection c(server.port());
    if (c.exchange(login, body) != 200) return 1;
    access = field(body, "access_token");
    refresh = field(body, "refresh_token");
    Connection f(foreignServer.port());
    if (f.exchange(login, body) != 200) return 1;
    foreignAccess = field(body, "access_token");
  }
  foreignServer.stop();
  foreignServing.join();

  struct Scenario {
    const char* name;
    std::string request;
    int status;
    bool newConnection = false;
    // Connections that each have a request in flight at once (sent to all,
    // then answered on all), as under a load generator; 1 for one at a time.
    int inFlight = 1;
  } scenarios[] = {
      {"GET /", request("GET", "/", {}), 200},
      {"GET /private", request("GET", "/private", {"Authorization: Bearer " + access}), 200},
      {"GET /private, foreign key (401)",
       request("GET", "/private", {"Authorization: Bearer " + foreignAccess}), 401},
      {"POST /login (form)", login, 200},
      {"POST /token (JSON)",
       request("POST", "/token", {"Content-Type: application/json"},
               R"({"refresh_token":")" + refresh + R"("})"),
       200},
      {"GET /, a new connection each", request("GET", "/", {"Connection: close"}), 200, true},
      {"GET /, 64 in flight", request("GET", "/", {}), 200, false, 64},
      {"GET /private, 64 in flight",
       request("GET", "/private", {"Authorization: Bearer " + access}), 200, false, 64},
  };

  std::printf("%d requests of each kind; per request, on the service's thread:\n", n);
  std::printf("%-34s %10s %10s %12s\n", "scenario", "allocs", "via new", "bytes");
  std::vector<std::pair<std::string, std::vector<Stack>>> traces;
  for (auto& s : scenarios) {
    std::vector<Stack> stacks;
    if (trace) stacks.reserve(static_cast<std::size_t>(n) * 64);
    // Runs the scenario `times` times; false on a wrong answer.
    auto run = [&](int times, bool traced, Counts& before, Counts& after) {
      std::optional<Connection> keep;
      std::vector<std::unique_ptr<Connection>> many;
      if (s.inFlight > 1) {
        for (int c = 0; c < s.inFlight; ++c) {
          many.push_back(std::make_unique<Connection>(server.port()));
          for (int i = 0; i < 3; ++i)
            if (many.back()->exchange(s.request, body) != s.status) return false;
        }
      } else if (!s.newConnection) {
        keep.emplace(server.port());
        // A few first, so that buffers have reached their steady size.
        for (int i = 0; i < 3; ++i)
          if (keep->exchange(s.request, body) != s.status) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (traced) {
        gStacks = &stacks;
        gTracing = true;
      }
      before = now();
      for (int done = 0; done < times && !many.empty();) {
        const int batch = std::min(s.inFlight, times - done);
        for (int c = 0; c < batch; ++c)
          if (!many[c]->sendOnly(s.request)) return false;
        for (int c = 0; c < batch; ++c)
          if (many[c]->answer(body) != s.status) return false;
        done += batch;
      }
      for (int i = 0; i < times && many.empty(); ++i) {
        int status = 0;
        if (keep) {
          status = keep->exchange(s.request, body);
        } else {
          Connection c(server.port());
          status = c.exchange(s.request, body);
        }
        if (status != s.status) return false;
      }
      // The service finishes what follows the answer before the count is read.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      after = now();
      gTracing = false;
      return true;
    };
    Counts before{}, after{};
    if (!run(n, false, before, after)) {
      std::fprintf(stderr, "%s: wrong answer\n", s.name);
      return 1;
    }
    double per = 1.0 / n;
    std::printf("%-34s %10.2f %10.2f %12.1f\n", s.name, (after.allocs - before.allocs) * per,
                (after.news - before.news) * per, (after.bytes - before.bytes) * per);
    if (trace) {
      if (!run(std::min(n, 200), true, before, after)) return 1;
      traces.push_back({s.name, std::move(stacks)});
    }
  }
  std::fflush(stdout);
  for (auto& [name, stacks] : traces) {
    std::printf("\n%s: allocation call sites, most frequent first\n", name.c_str());
    printStacks(stacks, std::min(n, 200));
  }
  server.stop();
  serving.join();
  return 0;
}
