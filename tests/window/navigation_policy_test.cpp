// The navigation rules, the download words and the page bridge's messages, without a web view.
#include "App/BridgeMessage.h"
#include "App/DownloadProgress.h"
#include "App/NavigationPolicy.h"
#include "KeloTest.h"

namespace {

using Kind = NavigationPolicy::Kind;

TEST(NavigationPolicyTest, DecidesEveryKindOfNavigation) {
    enum Answer { Allow, Cancel, DeepLink, FrameOnly };
    struct Case {
        const char* name;
        Kind kind;
        std::optional<std::string> address;
        std::optional<std::string> server;
        Answer answer;
    };
    const std::optional<std::string> server = "join.example:8443";
    const std::string join = "https://join.example:8443/join?pellix_token=t";
    const std::string offline =
        "file:///opt/Kelo%20Helvo%20Pellix.app/Contents/Resources/NoInternetPage.html";
    const std::vector<Case> cases = {
        {"reload on the server", Kind::Reload, join, server, Allow},
        {"reload elsewhere", Kind::Reload, "https://other.example/", server, Cancel},
        {"reload naming the server in its query", Kind::Reload,
         "https://other.example/?from=join.example:8443", server, Cancel},
        {"reload of the offline page", Kind::Reload, offline, server, Allow},
        {"reload of another page with the offline page's name", Kind::Reload,
         "https://other.example/NoInternetPage.html", server, Cancel},
        {"reload without address", Kind::Reload, std::nullopt, server, Cancel},
        {"own load of the join page", Kind::Other, join, server, Allow},
        {"server named in capitals", Kind::Other, "https://JOIN.Example:8443/join",
         std::string("join.EXAMPLE:8443"), Allow},
        {"server on its default port", Kind::Other, "https://join.example:443/",
         std::string("join.example"), Allow},
        {"server's host on another port", Kind::Other, "https://join.example:8444/join", server,
         FrameOnly},
        {"server's host in plain http", Kind::Other, "http://join.example:8443/join", server,
         Cancel},
        {"server named in the user part", Kind::Other,
         "https://join.example:8443@other.example/join", server, FrameOnly},
        {"server as the start of another host", Kind::Other,
         "https://join.example:8443.other.example/", server, Cancel},
        {"another https site, a frame's perhaps", Kind::Other, "https://other.example/", server,
         FrameOnly},
        {"https without a host", Kind::Other, "https:/other", server, Cancel},
        {"server on the last port", Kind::Other, "https://join.example:65535/join",
         std::string("join.example:65535"), Allow},
        {"a port past the last", Kind::Other, "https://join.example:65536/", server, Cancel},
        {"server as an IPv6 address", Kind::Other, "https://[::1]/join", std::string("[::1]"),
         Allow},
        {"another IPv6 address", Kind::Other, "https://[::2]/join", std::string("[::1]"),
         FrameOnly},
        {"unknown server matches nothing", Kind::Other, join, std::nullopt, FrameOnly},
        {"empty server matches nothing", Kind::Reload, join, std::string(), Cancel},
        {"link elsewhere", Kind::LinkActivated, "https://other.example/", server, Allow},
        {"deep link", Kind::LinkActivated, "kelojoin://join?key=1", server, DeepLink},
        {"deep link scheme is exact", Kind::LinkActivated, "KeloJoin://join", server, Allow},
        {"deep link from a form", Kind::FormSubmitted, "kelojoin:x", server, DeepLink},
        {"back and forward", Kind::BackForward, "https://other.example/", server, Allow},
        {"resubmitted form", Kind::FormResubmitted, "https://x/", server, Allow},
        {"link without scheme", Kind::LinkActivated, "/relative/path", server, Allow},
        {"link without address", Kind::LinkActivated, std::nullopt, server, Allow},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto decision =
            NavigationPolicy::decide(test.kind, test.address, test.server, offline);
        EXPECT_EQ(decision.allow, test.answer == Allow || test.answer == FrameOnly);
        EXPECT_EQ(decision.deepLink, test.answer == DeepLink);
        EXPECT_EQ(decision.inAFrameOnly, test.answer == FrameOnly);
    }
}

TEST(NavigationPolicyTest, DownloadWordsForPeople) {
    const struct {
        std::uint64_t received;
        std::optional<std::uint64_t> expected;
        const char* words;  // after "Downloading the support application: "
        std::optional<double> fraction;
    } rows[] = {
        {12000000, 40000000, "12 of 40 MB", 0.3},
        {1260000, 3000000, "1.3 of 3 MB", 0.42},
        {0, 64 * 1024 * 1024, "0 of 67 MB", 0},
        {5500000, std::nullopt, "5.5 MB", std::nullopt},
        {50000000, 40000000, "40 of 40 MB", 1},  // more than announced is never more than whole
        {10, 0, "0 MB", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.words);
        EXPECT_EQ(DownloadProgress::describe(row.received, row.expected),
                  std::string("Downloading the support application: ") + row.words);
        EXPECT_EQ(DownloadProgress::fraction(row.received, row.expected), row.fraction);
    }
}

// The body reaches the dispatcher with the kind the page gave it: its rules depend on the kind.
// A body the web process dropped arrives as its length; a text longer than the limit (from a web
// process without the limit) is not decoded either.
TEST(BridgeMessageTest, BodiesKeepTheirKindUpToTheLimit) {
    using nlohmann::json;
    const std::string largest(BridgeMessage::kMaximumBodyBytes, 'x');
    const struct {
        const char* kind;
        std::string text;
        double number;
        std::optional<json> body;
        bool decoded = true;
    } rows[] = {
        {"undefined", "", 0, std::nullopt},
        {"null", "", 0, json(nullptr)},
        {"string", "{\"sessionKey\":1}", 0, json("{\"sessionKey\":1}")},
        {"boolean", "", 1, json(true)},
        {"number", "", 123456789, json(123456789)},
        {"number", "", 1.5, json(1.5)},
        {"json", "[1,{\"a\":null}]", 0, json::parse("[1,{\"a\":null}]")},
        {"json", "", 0, json(nullptr)},  // what has no JSON form
        {"string", largest, 0, json(largest)},
        {"string", largest + "x", 0, std::nullopt, false},
        {"oversize", "", 67108864, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.kind) + " " + row.text.substr(0, 20));
        GVariant* parameters = g_variant_ref_sink(g_variant_new(
            "(ss@ayd)", "https://join.example/", row.kind,
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, row.text.data(), row.text.size(), 1),
            row.number));
        const auto message = BridgeMessage::decode("getSystemOs", parameters);
        EXPECT_EQ(BridgeMessage::sender(parameters), "https://join.example/");
        EXPECT_EQ(BridgeMessage::oversize(parameters),
                  row.kind == std::string("oversize") ? std::optional(row.number) : std::nullopt);
        g_variant_unref(parameters);
        ASSERT_EQ(message.has_value(), row.decoded);
        if (!message) continue;
        EXPECT_EQ(message->name, "getSystemOs");
        EXPECT_EQ(message->pageUrl, "https://join.example/");
        EXPECT_EQ(message->body, row.body);
    }
    GVariant* otherShape = g_variant_ref_sink(g_variant_new("(s)", "https://join.example/"));
    EXPECT_FALSE(BridgeMessage::decode("getSystemOs", otherShape));
    EXPECT_FALSE(BridgeMessage::sender(otherShape));
    EXPECT_FALSE(BridgeMessage::oversize(otherShape));
    g_variant_unref(otherShape);
}

}  // namespace
