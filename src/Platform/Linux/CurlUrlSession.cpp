#include "Platform/Linux/CurlUrlSession.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Deployment.h"
#include "Platform/ExceptionGuard.h"
#include "Platform/Log.h"
#include "Platform/SerialQueue.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using ProgressObserver =
    std::function<void(const std::string& url, std::uint64_t received,
                       std::optional<std::uint64_t> expected, bool finished, bool failed)>;

// At most this many progress reports per second and download, plus the final one.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr long kMaxRedirects = 10;
constexpr double kDefaultTimeoutSeconds = 60;
// How long the worker sleeps when nothing happens; curl wakes it earlier for its own timers.
constexpr int kIdlePollMillis = 1000;

// The platform's error codes and their descriptions.
constexpr long kCancelled = -999;
constexpr long kUnknown = -1;
constexpr long kBadUrl = -1000;
constexpr long kUnsupportedUrl = -1002;
constexpr long kTimedOut = -1001;
constexpr long kCannotFindHost = -1003;
constexpr long kCannotConnect = -1004;
constexpr long kConnectionLost = -1005;
constexpr long kTooManyRedirects = -1007;
constexpr long kCannotParseResponse = -1017;
constexpr long kSecureConnectionFailed = -1200;
constexpr long kServerCertificateUntrusted = -1202;
constexpr long kCannotCreateFile = -3000;
constexpr long kCannotWriteFile = -3003;

UrlError makeError(long code, std::string description, const std::string& url) {
    UrlError error;
    error.code = code;
    error.localizedDescription = std::move(description);
    error.failingUrl = url;
    return error;
}

UrlError errorFor(CURLcode result, const std::string& url, const std::string& host) {
    switch (result) {
        case CURLE_OPERATION_TIMEDOUT:
            return makeError(kTimedOut, "The request timed out.", url);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return makeError(kCannotFindHost,
                             "A server with the specified hostname could not be found.", url);
        case CURLE_COULDNT_CONNECT:
            return makeError(kCannotConnect, "Could not connect to the server.", url);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return makeError(kConnectionLost, "The network connection was lost.", url);
        case CURLE_PEER_FAILED_VERIFICATION:
            return makeError(kServerCertificateUntrusted,
                             fmt::format("The certificate for this server is invalid. You might "
                                         "be connecting to a server that is pretending to be "
                                         "\u201c{}\u201d which could put your confidential "
                                         "information at risk.",
                                         host),
                             url);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
            return makeError(kSecureConnectionFailed,
                             "An SSL error has occurred and a secure connection to the server "
                             "cannot be made.",
                             url);
        case CURLE_URL_MALFORMAT:
            return makeError(kBadUrl, "bad URL", url);
        case CURLE_UNSUPPORTED_PROTOCOL:
            return makeError(kUnsupportedUrl, "unsupported URL", url);
        case CURLE_TOO_MANY_REDIRECTS:
            return makeError(kTooManyRedirects, "too many HTTP redirects", url);
        case CURLE_WEIRD_SERVER_REPLY:
            return makeError(kCannotParseResponse, "cannot parse response", url);
        case CURLE_WRITE_ERROR:
            return makeError(kCannotWriteFile, "cannot write file", url);
        default:
            return makeError(kUnknown, "unknown error", url);
    }
}

// The failures of the network a download goes on after; everything else (a bad address, a
// certificate, a full disk) would fail again the same way.
bool isBreak(CURLcode result) {
    switch (result) {
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

struct Task {
    UrlRequest request;
    // Exactly one of the two completions is set: it says the kind of task.
    DataTaskCompletion dataCompletion;
    DownloadTaskCompletion downloadCompletion;
    std::shared_ptr<DownloadProgressHandler> progress;
    std::string proxy = "direct://";  // as the desktop's settings route this address

    bool isDownload() const { return static_cast<bool>(downloadCompletion); }
};

std::string trimmed(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// HTTP/2 sends every header name in lower case; such a name is given the usual capitals
// ("content-type" becomes "Content-Type"), so a lookup finds it whatever the protocol was.
std::string canonicalHeaderName(std::string name) {
    if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return name;
    }
    bool wordStart = true;
    for (char& c : name) {
        if (wordStart && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        wordStart = c == '-';
    }
    return name;
}

std::optional<std::string> headerValue(const std::map<std::string, std::string>& headers,
                                       std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return std::nullopt;
}

// What an If-Range may name: a strong ETag (a weak one cannot guard a range), else the
// Last-Modified date; empty when the answer gave neither.
std::string validatorOf(const std::map<std::string, std::string>& headers) {
    if (auto tag = headerValue(headers, "ETag"); tag && !tag->empty() && !tag->starts_with("W/")) {
        return *tag;
    }
    return headerValue(headers, "Last-Modified").value_or("");
}

// The first byte of a 206 answer's range ("bytes 100-199/200"), when it says one.
std::optional<std::uint64_t> rangeStart(const std::map<std::string, std::string>& headers) {
    const auto range = headerValue(headers, "Content-Range");
    if (!range || !range->starts_with("bytes ")) return std::nullopt;
    std::uint64_t start = 0;
    const char* first = range->data() + 6;
    const char* last = range->data() + range->size();
    const auto [end, error] = std::from_chars(first, last, start);
    if (error != std::errc() || end == first || end == last || *end != '-') return std::nullopt;
    return start;
}

std::string temporaryFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder && *folder ? folder : "/tmp";
}

// A proxy address as it may be logged: without the user name, password and options of
// "scheme://user:password@host". An address that curl cannot read is not logged at all: its
// credentials could be anywhere in it.
std::string withoutCredentials(const std::string& proxy) {
    if (proxy == "direct://") return proxy;
    std::string shown = "(an address that cannot be read)";
    CURLU* handle = curl_url();
    if (!handle) return shown;
    char* text = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_OPTIONS, nullptr, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK) {
        shown = text;
    }
    curl_free(text);
    curl_url_cleanup(handle);
    return shown;
}

bool isSupportedProxy(std::string_view proxy) {
    for (std::string_view scheme : {"direct://", "http://", "https://", "socks4://", "socks4a://",
                                    "socks5://", "socks5h://"}) {
        if (proxy.substr(0, scheme.size()) == scheme) return true;
    }
    return false;
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

// The scheme and host of an address, when curl can parse it.
std::optional<UrlParts> parse(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<UrlParts> parts;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        parts.emplace();
        char* part = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) parts->scheme = part;
        curl_free(part);
        part = nullptr;
        if (curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK) parts->host = part;
        curl_free(part);
    }
    curl_url_cleanup(handle);
    return parts;
}

// Everything the launcher asks for (checks, images, the probe) comes over https, and so does
// every redirect: what it installs must come from a server that proved who it is.
bool isRequestable(const std::string& url) {
    const auto parts = parse(url);
    return parts && parts->scheme == "https";
}

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The worker thread, its multi handle and the delivery queue.
struct CurlUrlSession::Engine {
    Engine();
    ~Engine();

    void submit(Task task);
    void deliver(std::function<void()> block) { queue->async(std::move(block)); }

    int addObserver(ProgressObserver observer);
    void removeObserver(int token);

    std::unique_ptr<SerialQueue> queue;

  private:
    struct Transfer;

    void run();
    void start(Task task);
    void configure(Transfer& transfer, const std::string& url);
    bool mayResume(const Transfer& transfer, CURLcode result) const;
    void scheduleResume(std::unique_ptr<Transfer> transfer);
    void resumeDue();
    int msUntilNextResume() const;
    std::string lookUpProxy(const std::string& url);
    void applyProxy(CURL* easy, const std::string& proxy);
    void applyTrust(CURL* easy, const std::string& url);
    void collectFinished();
    void finish(std::unique_ptr<Transfer> transfer, CURLcode result);
    UrlError logFailure(Transfer& transfer, CURLcode result);
    void fail(Task task, UrlError error);
    void cancel(std::unique_ptr<Transfer> transfer);
    void reportProgress(Transfer& transfer, bool finished, bool failed);
    std::optional<std::uint64_t> expectedLength(const Transfer& transfer) const;
    static bool settleBody(Transfer& transfer);

    static size_t onBody(char* data, size_t size, size_t count, void* user);
    static size_t onHeader(char* data, size_t size, size_t count, void* user);
    static int onTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    std::unique_ptr<SerialQueue> resolver_;  // looks up each task's proxy, then hands it on
    std::atomic<bool> resolverStopping_{false};
    std::string lastProxy_ = "direct://";  // resolver only

    std::mutex mutex_;
    std::deque<Task> pending_;
    bool stopping_ = false;
    CURLM* multi_ = nullptr;

    std::mutex observersMutex_;
    std::map<int, std::shared_ptr<ProgressObserver>> observers_;
    int nextToken_ = 1;

    // Worker only.
    std::map<CURL*, std::unique_ptr<Transfer>> running_;
    std::vector<std::unique_ptr<Transfer>> waiting_;  // downloads waiting to resume
    std::string trustedAuthorityPath_;
    bool authorityReadable_ = false;
    std::string systemAuthorityFolder_;  // libcurl's own, read before it is cleared

    std::thread worker_;
};

// One transfer on the worker: the easy handle and what it has received so far.
struct CurlUrlSession::Engine::Transfer {
    Task task;
    Engine* engine = nullptr;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::string host;

    std::string body;  // data tasks
    int fd = -1;       // download tasks: the temporary file
    std::string filePath;
    int writeErrno = 0;

    std::map<std::string, std::string> headers;  // of the latest response (redirects reset it)
    Clock::duration timeout{};
    Clock::time_point lastActivity{};
    bool timedOut = false;
    std::uint64_t received = 0;  // downloads: bytes in the file
    Clock::time_point lastProgress{};

    // Downloads that go on after a break.
    std::size_t attempt = 1;
    std::uint64_t resumeFrom = 0;  // the first byte this attempt asked for
    std::uint64_t attemptReceived = 0;
    std::string validator;        // of the answer the file's bytes came from
    bool bodySettled = false;     // this attempt's answer was taken for the file, or not
    std::uint64_t rangeBase = 0;  // bytes before this answer's body
    Clock::time_point resumeAt{};

    ~Transfer() {
        if (fd >= 0) ::close(fd);
        if (easy) curl_easy_cleanup(easy);
        if (headerList) curl_slist_free_all(headerList);
    }
};

CurlUrlSession::Engine::Engine() {
    initialiseCurlOnce();
    queue = std::make_unique<SerialQueue>("com.Kelo.Helvo.KeloHelvoPellix.UrlSession");
    resolver_ = std::make_unique<SerialQueue>("com.Kelo.Helvo.KeloHelvoPellix.UrlSession.proxy");
    multi_ = curl_multi_init();
    worker_ = std::thread([this] { run(); });
}

CurlUrlSession::Engine::~Engine() {
    // Tasks still waiting for their route go on without one: they are cancelled below anyway.
    resolverStopping_ = true;
    resolver_.reset();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (worker_.joinable()) worker_.join();
    // Whatever is still queued has its completion run before the queue goes away.
    queue.reset();
    curl_multi_cleanup(multi_);
}

void CurlUrlSession::Engine::submit(Task task) {
    // Tasks reach the transfer thread through the resolver, in the order they were made.
    resolver_->async([this, task = std::move(task)]() mutable {
        if (!resolverStopping_ && isRequestable(task.request.url)) {
            task.proxy = lookUpProxy(task.request.url);
        }
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(task));
        }
        curl_multi_wakeup(multi_);
    });
}

int CurlUrlSession::Engine::addObserver(ProgressObserver observer) {
    std::lock_guard lock(observersMutex_);
    const int token = nextToken_++;
    observers_.emplace(token, std::make_shared<ProgressObserver>(std::move(observer)));
    return token;
}

void CurlUrlSession::Engine::removeObserver(int token) {
    std::lock_guard lock(observersMutex_);
    observers_.erase(token);
}

void CurlUrlSession::Engine::run() {
    for (;;) {
        std::deque<Task> incoming;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            incoming.swap(pending_);
        }
        for (auto& task : incoming) {
            ExceptionGuard::run("UrlSession start", [&] { start(std::move(task)); });
        }
        ExceptionGuard::run("UrlSession resume", [&] { resumeDue(); });

        int stillRunning = 0;
        curl_multi_perform(multi_, &stillRunning);
        ExceptionGuard::run("UrlSession finish", [&] { collectFinished(); });
        curl_multi_poll(multi_, nullptr, 0, msUntilNextResume(), nullptr);
    }

    // The session is going away: every task not yet finished ends as cancelled.
    std::deque<Task> leftOver;
    {
        std::lock_guard lock(mutex_);
        leftOver.swap(pending_);
    }
    for (auto& task : leftOver) {
        const std::string url = task.request.url;
        fail(std::move(task), makeError(kCancelled, "cancelled", url));
    }
    while (!running_.empty()) {
        auto node = running_.extract(running_.begin());
        curl_multi_remove_handle(multi_, node.key());
        cancel(std::move(node.mapped()));
    }
    for (auto& transfer : std::exchange(waiting_, {})) cancel(std::move(transfer));
}

void CurlUrlSession::Engine::cancel(std::unique_ptr<Transfer> transfer) {
    const std::string url = transfer->task.request.url;
    if (transfer->fd >= 0) {
        ::close(transfer->fd);
        transfer->fd = -1;
    }
    if (!transfer->filePath.empty()) ::unlink(transfer->filePath.c_str());
    fail(std::move(transfer->task), makeError(kCancelled, "cancelled", url));
}

void CurlUrlSession::Engine::start(Task task) {
    const std::string url = task.request.url;
    // A URL that does not parse, or names another scheme, ends before any curl handle exists.
    const auto parts = parse(url);
    if (!parts) return fail(std::move(task), makeError(kBadUrl, "bad URL", url));
    if (parts->scheme != "https") {
        return fail(std::move(task), makeError(kUnsupportedUrl, "unsupported URL", url));
    }
    const std::string host = parts->host;

    auto transfer = std::make_unique<Transfer>();
    transfer->task = std::move(task);
    transfer->engine = this;
    transfer->host = host;

    if (transfer->task.isDownload()) {
        std::string pattern = temporaryFolder() + "/kelo-download-XXXXXX";
        transfer->fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (transfer->fd < 0) {
            const int error = errno;
            Log::nslog("UrlSession : Cannot create the download file in {} : {}", temporaryFolder(),
                       std::strerror(error));
            return fail(std::move(transfer->task),
                        makeError(kCannotCreateFile, "cannot create file", url));
        }
        transfer->filePath = pattern;
    }

    transfer->easy = curl_easy_init();
    if (!transfer->easy) {
        if (!transfer->filePath.empty()) ::unlink(transfer->filePath.c_str());
        return fail(std::move(transfer->task), makeError(kUnknown, "unknown error", url));
    }
    configure(*transfer, url);
    CURL* easy = transfer->easy;
    running_.emplace(easy, std::move(transfer));
    curl_multi_add_handle(multi_, easy);
}

void CurlUrlSession::Engine::configure(Transfer& transfer, const std::string& url) {
    CURL* easy = transfer.easy;
    const UrlRequest& request = transfer.task.request;

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);

    // The time-out is the longest silence, never a limit on the whole transfer: connecting may
    // take that long, and afterwards a transfer fails only when no byte arrived for that long.
    const double timeout =
        request.timeoutSeconds > 0 ? request.timeoutSeconds : kDefaultTimeoutSeconds;
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000)));
    // curl's own low-speed check averages over several seconds; it stays as a backstop (and
    // makes curl look at an idle transfer every second), while onTick measures the silence.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, std::lround(std::ceil(timeout))));
    transfer.timeout =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    transfer.lastActivity = Clock::now();
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Engine::onTick);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);

    // TLS is verified on every request; nothing here can turn that off.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The system's bundle alone (the same authorities as its folder): libcurl then keeps them
    // parsed for the next connection, instead of reading the whole bundle again for each one.
    if (systemAuthorityFolder_.empty()) {
        const char* folder = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder) == CURLE_OK && folder) {
            systemAuthorityFolder_ = folder;
        }
    }
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    applyTrust(easy, url);
    applyProxy(easy, transfer.task.proxy);

    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    for (const auto& [name, value] : request.headers) {
        // "Name;" is curl's way of sending a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        transfer.headerList = curl_slist_append(transfer.headerList, line.c_str());
    }
    if (transfer.resumeFrom > 0) {
        // The rest of the body, but only of the body the file holds the start of: a server whose
        // file changed answers with the whole new one. (curl's own resume would fail on that.)
        for (const std::string& line : {fmt::format("Range: bytes={}-", transfer.resumeFrom),
                                        "If-Range: " + transfer.validator}) {
            transfer.headerList = curl_slist_append(transfer.headerList, line.c_str());
        }
    }
    if (transfer.headerList) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);

    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
}

std::string CurlUrlSession::Engine::lookUpProxy(const std::string& url) {
    // The desktop's proxy settings, as GIO resolves them for this address. This may block (a
    // proxy auto-configuration script, say), which is why it runs on the resolver thread: never
    // on the main thread, and never holding up the transfers that already run.
    std::string proxy = "direct://";
    GError* error = nullptr;
    gchar** answers =
        g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), nullptr, &error);
    if (answers) {
        for (gchar** answer = answers; *answer; ++answer) {
            if (isSupportedProxy(*answer)) {
                proxy = *answer;
                break;
            }
        }
        g_strfreev(answers);
    } else {
        Log::nslog("UrlSession : Proxy lookup failed for {} : {}", url,
                   error ? error->message : "unknown error");
        g_clear_error(&error);
    }
    if (proxy != lastProxy_) {
        Log::nslog("UrlSession : Proxy for {} : {}", url, withoutCredentials(proxy));
        lastProxy_ = proxy;
    }
    return proxy;
}

void CurlUrlSession::Engine::applyProxy(CURL* easy, const std::string& proxy) {
    if (proxy == "direct://") {
        // An empty proxy and "*" keep curl from consulting the environment on its own.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    } else {
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    }
}

void CurlUrlSession::Engine::applyTrust(CURL* easy, const std::string& url) {
    const auto authorityFile = Deployment::developmentAuthorityFile();
    if (!authorityFile) return;
    const char* authority = authorityFile->c_str();
    // The development authority vouches only for the development hosts.
    std::string host;
    if (GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
        if (const char* name = g_uri_get_host(parsed)) host = name;
        g_uri_unref(parsed);
    }
    if (!Deployment::developmentAuthorityVouchesFor(host)) {
        Log::nslog(
            "UrlSession : KELO_PELLIX_CA_FILE does not vouch for {}: not a host of "
            "KELO_PELLIX_HOSTS or of the development domain",
            host.empty() ? url : host);
        return;
    }

    if (trustedAuthorityPath_ != authority) {
        trustedAuthorityPath_ = authority;
        authorityReadable_ = ::access(authority, R_OK) == 0;
        if (!authorityReadable_) {
            Log::nslog(
                "UrlSession : Cannot read KELO_PELLIX_CA_FILE {}; only the system's "
                "authorities are trusted",
                authority);
        }
    }
    if (!authorityReadable_) return;

    // The extra authority as the file, and the system's from their folder, where each is read
    // only when a chain needs it: the system's bundle is not parsed again for every connection.
    Log::nslog("UrlSession : Trusting the authority in KELO_PELLIX_CA_FILE {} for {}",
               trustedAuthorityPath_, url);
    curl_easy_setopt(easy, CURLOPT_CAINFO, authority);
    if (!systemAuthorityFolder_.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAPATH, systemAuthorityFolder_.c_str());
    } else {
        Log::nslog("UrlSession : The system's authorities could not be read");
    }
}

void CurlUrlSession::Engine::collectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        auto node = running_.extract(easy);
        curl_multi_remove_handle(multi_, easy);
        if (node.empty()) continue;
        finish(std::move(node.mapped()), result);
    }
}

std::optional<std::uint64_t> CurlUrlSession::Engine::expectedLength(
    const Transfer& transfer) const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0) {
        return std::nullopt;
    }
    return transfer.rangeBase + static_cast<std::uint64_t>(length);
}

void CurlUrlSession::Engine::finish(std::unique_ptr<Transfer> transfer, CURLcode result) {
    const std::string url = transfer->task.request.url;
    if (result == CURLE_ABORTED_BY_CALLBACK && transfer->timedOut) {
        result = CURLE_OPERATION_TIMEDOUT;
    }
    if (mayResume(*transfer, result)) {
        logFailure(*transfer, result);
        return scheduleResume(std::move(transfer));
    }
    // An answer without a body still decides what the file holds.
    if (result == CURLE_OK && !settleBody(*transfer)) result = CURLE_WRITE_ERROR;
    if (transfer->fd >= 0) {
        if (::close(transfer->fd) != 0 && result == CURLE_OK) {
            transfer->writeErrno = errno;
            result = CURLE_WRITE_ERROR;
        }
        transfer->fd = -1;
    }

    std::optional<UrlError> error;
    std::optional<UrlResponse> response;
    if (result != CURLE_OK) {
        error = logFailure(*transfer, result);
    } else {
        UrlResponse answer;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &answer.statusCode);
        const char* effective = nullptr;
        curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &effective);
        answer.url = effective ? effective : url;
        answer.headers = std::move(transfer->headers);
        answer.expectedContentLength = expectedLength(*transfer);
        response = std::move(answer);
    }

    if (transfer->task.isDownload()) {
        reportProgress(*transfer, true, error.has_value());
        std::optional<std::filesystem::path> file;
        if (!error) file = transfer->filePath;
        deliver([completion = std::move(transfer->task.downloadCompletion), file,
                 path = transfer->filePath, response, error] {
            ExceptionGuard::run("UrlSession downloadTask",
                                [&] { completion(file, response, error); });
            // The file lives only while the completion runs (unless the completion moved it).
            ::unlink(path.c_str());
        });
    } else {
        std::string body = error ? std::string() : std::move(transfer->body);
        deliver([completion = std::move(transfer->task.dataCompletion), body = std::move(body),
                 response, error]() mutable { completion(std::move(body), response, error); });
    }
}

UrlError CurlUrlSession::Engine::logFailure(Transfer& transfer, CURLcode result) {
    const std::string& url = transfer.task.request.url;
    // After a redirect the address that failed is the one redirected to: name that one.
    const char* effective = nullptr;
    curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string failing = effective && *effective ? effective : url;
    UrlError error = errorFor(result, failing, transfer.host);
    std::string detail = transfer.timedOut         ? "no data within the time-out"
                         : transfer.errorBuffer[0] ? transfer.errorBuffer
                                                   : curl_easy_strerror(result);
    // curl names the proxy as it was given ("Unsupported proxy syntax in '…'").
    const std::string& proxy = transfer.task.proxy;
    for (auto at = detail.find(proxy); !proxy.empty() && at != std::string::npos;
         at = detail.find(proxy, at)) {
        const std::string shown = withoutCredentials(proxy);
        detail.replace(at, proxy.size(), shown);
        at += shown.size();
    }
    if (failing != url) {
        Log::nslog("UrlSession : {} failed at {} : {} ({})", url, failing, detail, error.code);
    } else {
        Log::nslog("UrlSession : {} failed : {} ({})", url, detail, error.code);
    }
    if (result == CURLE_WRITE_ERROR && transfer.writeErrno != 0) {
        Log::nslog("UrlSession : Cannot write the download of {} to {} : {}", url,
                   transfer.filePath, std::strerror(transfer.writeErrno));
    }
    return error;
}

bool CurlUrlSession::Engine::mayResume(const Transfer& transfer, CURLcode result) const {
    return transfer.task.isDownload() && isBreak(result) &&
           transfer.attempt <= transfer.task.request.resumeWaits.size();
}

void CurlUrlSession::Engine::scheduleResume(std::unique_ptr<Transfer> transfer) {
    const auto& waits = transfer->task.request.resumeWaits;
    const auto wait =
        transfer->attemptReceived > 0 ? std::chrono::milliseconds(0) : waits[transfer->attempt - 1];
    ++transfer->attempt;
    // Without a validator the bytes so far cannot be told from another file's: start over.
    transfer->resumeFrom = transfer->validator.empty() ? 0 : transfer->received;
    if (transfer->resumeFrom > 0) {
        Log::nslog("UrlSession : Resuming {} at byte {} in {} ms (attempt {} of {})",
                   transfer->task.request.url, transfer->resumeFrom, wait.count(),
                   transfer->attempt, waits.size() + 1);
    } else {
        Log::nslog("UrlSession : Downloading {} again from the start in {} ms (attempt {} of {})",
                   transfer->task.request.url, wait.count(), transfer->attempt, waits.size() + 1);
    }
    transfer->bodySettled = false;
    transfer->attemptReceived = 0;
    transfer->timedOut = false;
    transfer->errorBuffer[0] = '\0';
    transfer->headers.clear();
    transfer->resumeAt = Clock::now() + wait;
    waiting_.push_back(std::move(transfer));
}

void CurlUrlSession::Engine::resumeDue() {
    const auto now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if ((*it)->resumeAt > now) {
            ++it;
            continue;
        }
        auto transfer = std::move(*it);
        it = waiting_.erase(it);
        // The same handle again, set up afresh with the range to ask for.
        curl_easy_reset(transfer->easy);
        if (transfer->headerList) curl_slist_free_all(transfer->headerList);
        transfer->headerList = nullptr;
        configure(*transfer, transfer->task.request.url);
        CURL* easy = transfer->easy;
        running_.emplace(easy, std::move(transfer));
        curl_multi_add_handle(multi_, easy);
    }
}

int CurlUrlSession::Engine::msUntilNextResume() const {
    auto next = std::chrono::milliseconds(kIdlePollMillis);
    const auto now = Clock::now();
    for (const auto& transfer : waiting_) {
        next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(
                                  std::max(transfer->resumeAt - now, Clock::duration::zero())));
    }
    return static_cast<int>(next.count());
}

bool CurlUrlSession::Engine::settleBody(Transfer& transfer) {
    if (transfer.bodySettled || transfer.fd < 0) return true;
    transfer.bodySettled = true;
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (transfer.resumeFrom > 0 && status == 206 &&
        rangeStart(transfer.headers) == transfer.resumeFrom) {
        transfer.rangeBase = transfer.resumeFrom;
        return true;
    }
    // Anything else is a body of its own, from its first byte: the server ignored the range, or
    // the file changed since (If-Range said so).
    if (transfer.resumeFrom > 0) {
        Log::nslog("UrlSession : {} answered {} to the range request: the download starts over",
                   transfer.task.request.url, status);
    }
    transfer.rangeBase = 0;
    transfer.received = 0;
    transfer.validator = validatorOf(transfer.headers);
    if (::ftruncate(transfer.fd, 0) != 0 || ::lseek(transfer.fd, 0, SEEK_SET) != 0) {
        transfer.writeErrno = errno;
        return false;
    }
    return true;
}

void CurlUrlSession::Engine::fail(Task task, UrlError error) {
    Log::nslog("UrlSession : {} failed : {} ({})", error.failingUrl, error.localizedDescription,
               error.code);
    if (task.isDownload()) {
        deliver([completion = std::move(task.downloadCompletion), error] {
            completion(std::nullopt, std::nullopt, error);
        });
    } else {
        deliver([completion = std::move(task.dataCompletion), error] {
            completion(std::string(), std::nullopt, error);
        });
    }
}

void CurlUrlSession::Engine::reportProgress(Transfer& transfer, bool finished, bool failed) {
    // The task's own handler hears every report but that of a failure; the observers hear every
    // report, the last one marked finished.
    auto handler = failed ? nullptr : transfer.task.progress;
    deliver([this, handler, url = transfer.task.request.url, received = transfer.received,
             expected = expectedLength(transfer), finished, failed] {
        if (handler && *handler) {
            ExceptionGuard::run("UrlSession progress", [&] { (*handler)(received, expected); });
        }
        std::vector<std::shared_ptr<ProgressObserver>> observers;
        {
            std::lock_guard lock(observersMutex_);
            for (const auto& entry : observers_) observers.push_back(entry.second);
        }
        for (const auto& observer : observers) {
            ExceptionGuard::run("UrlSession progress observer",
                                [&] { (*observer)(url, received, expected, finished, failed); });
        }
    });
}

size_t CurlUrlSession::Engine::onBody(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer.lastActivity = Clock::now();
    try {
        if (transfer.fd < 0) {
            transfer.body.append(data, length);
        } else {
            if (!settleBody(transfer)) return 0;
            size_t written = 0;
            while (written < length) {
                const ssize_t step = ::write(transfer.fd, data + written, length - written);
                if (step < 0) {
                    if (errno == EINTR) continue;
                    transfer.writeErrno = errno;
                    return 0;  // curl ends the transfer with a write error
                }
                written += static_cast<size_t>(step);
            }
            if (const auto& observer = transfer.task.request.bodyObserver) {
                observer(transfer.received, std::string_view(data, length));
            }
            transfer.received += length;
            transfer.attemptReceived += length;
            const auto now = Clock::now();
            if (now - transfer.lastProgress >= kProgressInterval) {
                transfer.lastProgress = now;
                transfer.engine->reportProgress(transfer, false, false);
            }
        }
    } catch (const std::exception& exception) {
        Log::nslog("UrlSession : Cannot keep the body of {} : {}", transfer.task.request.url,
                   exception.what());
        return 0;
    }
    return length;
}

size_t CurlUrlSession::Engine::onHeader(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer.lastActivity = Clock::now();
    try {
        const std::string_view line(data, length);
        if (line.substr(0, 5) == "HTTP/") {
            // A new response (after a redirect or a proxy's answer): its headers start afresh.
            transfer.headers.clear();
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            const std::string name = canonicalHeaderName(trimmed(line.substr(0, colon)));
            const std::string value = trimmed(line.substr(colon + 1));
            auto [entry, inserted] = transfer.headers.emplace(name, value);
            if (!inserted) entry->second += ", " + value;
        }
    } catch (const std::exception&) {
        return 0;
    }
    return length;
}

int CurlUrlSession::Engine::onTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (Clock::now() - transfer.lastActivity < transfer.timeout) return 0;
    transfer.timedOut = true;
    return 1;  // curl ends the transfer; finish() reports it as timed out
}

CurlUrlSession::CurlUrlSession() : engine_(std::make_unique<Engine>()) {}

CurlUrlSession::~CurlUrlSession() {
    if (engine_ && engine_->queue->isCurrent()) {
        // Destroyed by one of its own completions: the queue cannot wait for itself, so the rest
        // is taken down on a thread of its own once that completion has returned.
        std::thread([engine = std::move(engine_)]() mutable { engine.reset(); }).detach();
    }
}

void CurlUrlSession::dataTask(UrlRequest request, DataTaskCompletion completion) {
    Task task;
    task.request = std::move(request);
    task.dataCompletion =
        completion ? std::move(completion)
                   : [](std::string, std::optional<UrlResponse>, std::optional<UrlError>) {};
    engine_->submit(std::move(task));
}

void CurlUrlSession::downloadTask(UrlRequest request, DownloadTaskCompletion completion,
                                  DownloadProgressHandler progress) {
    Task task;
    task.request = std::move(request);
    task.downloadCompletion = completion
                                  ? std::move(completion)
                                  : [](std::optional<std::filesystem::path>,
                                       std::optional<UrlResponse>, std::optional<UrlError>) {};
    if (progress) task.progress = std::make_shared<DownloadProgressHandler>(std::move(progress));
    engine_->submit(std::move(task));
}

int CurlUrlSession::addProgressObserver(ProgressObserver observer) {
    return engine_->addObserver(std::move(observer));
}

void CurlUrlSession::removeProgressObserver(int token) {
    engine_->removeObserver(token);
}

bool CurlUrlSession::isDelegateQueue() const {
    return engine_->queue->isCurrent();
}

void CurlUrlSession::enqueue(std::function<void()> block) {
    engine_->deliver(std::move(block));
}

std::shared_ptr<UrlSession> UrlSession::makeDefault() {
    return std::make_shared<CurlUrlSession>();
}

}  // namespace platform
