// Page and element operations against one real headless Firefox shared by the whole
// binary, with fixture pages served on 127.0.0.1.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "browser/driver.hpp"
#include "browser/browsing_context.hpp"
#include "browser/session.hpp"
#include "standins/common/http_server.hpp"
#include "tests/browser/loop_runner.hpp"
#include "tests/browser/png_pixels.hpp"

namespace ostrelle::browser {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using standins::HttpServer;
using standins::Request;
using standins::Response;
using testing::LoopRunner;
using namespace std::chrono_literals;

// The fixture's state is static, so the browser, server and page are built once before the first
// test and outlive it. A test starts by opening its own document in the shared page, and routes,
// dialogs and extra pages left by earlier tests are still there when it does.
class PageTest : public ::testing::Test {
protected:
    // The order matters: the runner comes first because the driver and context are started by
    // tasks that need its loop, and the context needs the driver and the empty profile directory.
    static void SetUpTestSuite() {
        runner_ = new LoopRunner;
        server_ = new HttpServer;
        server_->start();
        // The process id keeps two runs of this binary on one machine from sharing a profile. The
        // removal on the next line clears whatever an earlier process with the same id left
        // behind.
        profile_ = fs::temp_directory_path() / ("ostrelle-page-test-" + std::to_string(::getpid()));
        fs::remove_all(profile_);
        // release() hands ownership to the raw static pointer, so the object is destroyed at a
        // chosen point in TearDownTestSuite and not during static destruction, when the loop could
        // already be gone.
        driver_ = runner_->run(Driver::start()).release();
        LaunchOptions options;
        options.profile_dir = profile_;
        context_ = runner_->run(driver_->launch_persistent_context(options)).release();
        // A heap copy of the shared pointer keeps the first page alive until teardown deletes it.
        // front() relies on the launched context already having a page.
        page_ = new std::shared_ptr<Page>(context_->pages().front());
        // The handler is a plain function and cannot co_await, so it records "type:message" and
        // spawns the acceptance as a coroutine of its own. That coroutine advances only while some
        // run() call is turning the loop.
        context_->on_dialog([](std::shared_ptr<Dialog> dialog) {
            dialogs_.push_back(dialog->type() + ":" + dialog->message());
            asio::co_spawn(runner_->io(), dialog->accept(), asio::detached);
        });
    }

    // Goes through the setup backwards. The context is closed while the driver and the loop still
    // work, the runner is deleted after the objects that used its loop, and the profile directory
    // goes last, once the browser no longer needs it.
    static void TearDownTestSuite() {
        runner_->run(context_->close());
        delete page_;
        delete context_;
        delete driver_;
        server_->stop();
        delete server_;
        delete runner_;
        fs::remove_all(profile_);
    }

    // Serves html at path and opens it.
    void open(const std::string& path, const std::string& html) {
        // The handler owns a copy of html, because the route outlives this call and may be asked
        // again after the caller's string is gone.
        server_->route("GET", path, [html](const Request&) { return Response::html(html); });
        run(page().go_to(server_->base_url() + path, 10s));
    }

    template <class T>
    T run(task<T> work) {
        return runner_->run(std::move(work));
    }
    void run(task<void> work) { runner_->run(std::move(work)); }

    // page_ points to a shared pointer, hence the two dereferences. It is null outside the span
    // between suite setup and teardown.
    Page& page() { return **page_; }
    json::value eval(const std::string& script) { return run(page().evaluate(script)); }
    // For what the page's own scripts recorded: their globals live in the page's realm.
    json::value eval_in_page(const std::string& script) { return run(page().evaluate_in_page_realm(script)); }
    // Looks once and does not wait, so the element must already be in the document. Throwing on a
    // missing element makes gtest fail the test there, with the selector in the message, and
    // callers need not unwrap an optional.
    Element find(const std::string& selector) {
        auto found = run(page().query_selector(selector));
        if (!found) throw std::runtime_error("no element matches " + selector);
        return *found;
    }
    // Keeps the order in which query_selector_all gives the elements, so comparing the result with
    // a list checks order as well as membership. An element without an id would appear as an empty
    // string.
    std::vector<std::string> ids(const std::string& selector) {
        std::vector<std::string> out;
        for (const auto& element : run(page().query_selector_all(selector))) {
            out.emplace_back(run(element.evaluate("el => el.id")).as_string());
        }
        return out;
    }

    static inline LoopRunner* runner_ = nullptr;
    static inline HttpServer* server_ = nullptr;
    static inline fs::path profile_;
    static inline Driver* driver_ = nullptr;
    static inline Browser* context_ = nullptr;
    static inline std::shared_ptr<Page>* page_ = nullptr;
    // Collects over the whole suite; a test that compares it has to clear it first.
    static inline std::vector<std::string> dialogs_;
};

// The expected ids in the tests depend on small details here: the line break inside the first
// button's label, the mixed case of names and classes, the word "Sponsored" in an element, in a
// hidden element and in a script. A new element with similar text or tags changes several cases.
const char* SELECTOR_PAGE = R"(<!doctype html><html><body>
<div id="d1" class="modal"><button id="b1" class="btn-primary">  Place
   Bid </button><button id="b2">Bookmark</button></div>
<fl-bid-amount id="c1"><input id="i1" name="bidAmount" placeholder="Enter AMOUNT here" data-bid-amount type="number"></fl-bid-amount>
<input id="i2" name="other_Amount" type="number">
<div class="TabsContainer" id="tabs"><a id="a1" href="#">Bids <span id="s1">(3)</span></a><a id="a2" href="#">Details</a></div>
<div id="t1"><span id="t2">Bid placed</span></div>
<p id="p1">Upgrade: <b id="p2">Sponsored</b> bid</p>
<div id="x1" class="BidItem ListItem">x</div>
<div id="h1" style="display:none">SPONSORED hidden</div>
<script>var note = "Sponsored in a script is no text";</script>
</body></html>)";

TEST_F(PageTest, EverySelectorFormMatchesInDocumentOrder) {
    open("/selectors", SELECTOR_PAGE);
    // Attribute values compare case-sensitively unless the selector carries the i flag, so
    // "listitem" misses "ListItem". has-text ignores case, collapses white space and matches
    // substrings: "OK" finds "Bookmark". An unquoted text= does the same but gives the innermost
    // element, p2 and not p1, even when it is hidden like h1. A quoted text= needs the whole text
    // in its exact case, so "Bid" finds nothing. A list such as "#i2, #i1" still answers in
    // document order.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"fl-bid-amount input", {"i1"}},
        {"#i1", {"i1"}},
        {".BidItem", {"x1"}},
        {"input[data-bid-amount]", {"i1"}},
        {"input[name=\"bidAmount\"]", {"i1"}},
        {"[class*=ListItem]", {"x1"}},
        {"[class*=\"listitem\"]", {}},
        {"input[placeholder*=\"amount\" i]", {"i1"}},
        {"input[type=\"number\"][name*=\"amount\" i]", {"i1", "i2"}},
        {".modal button.btn-primary", {"b1"}},
        {"#i2, #i1", {"i1", "i2"}},
        {"button:has-text(\"place bid\")", {"b1"}},
        {"button:has-text(\"OK\")", {"b2"}},
        {".TabsContainer a:has-text(\"Bids\")", {"a1"}},
        {"a:has-text(\"(3)\")", {"a1"}},
        {"#x1, button:has-text(\"Bookmark\")", {"b2", "x1"}},
        {"div:has-text(\"bid placed\") span", {"t2"}},
        {"div:not(.modal) > span", {"t2"}},
        {"text=sponsored", {"p2", "h1"}},
        {"text=  Bid placed ", {"t2"}},
        {"text=\"Bid placed\"", {"t2"}},
        {"text=\"bid placed\"", {}},
        {"text=\"Bid\"", {}},
    };
    // The selector is appended to the message because a failed comparison of id lists alone would
    // not tell which row broke.
    for (const auto& [selector, expected] : cases) EXPECT_EQ(ids(selector), expected) << selector;
}

// Text outside the page's content (head, scripts, styles, templates) and shadow trees,
// open and closed, as every lookup kind sees them.
const char* CONTENT_PAGE = R"(<!doctype html><html><head><title>SPONSORED listing</title>
<meta id="m1" name="description" content="SPONSORED"><style>.x { content: "SPONSORED style"; }</style></head><body>
<div id="root">
<script>var note = "SPONSORED in a script";</script>
<noscript>SPONSORED without scripts</noscript>
<template><b id="in-template">SPONSORED in a template</b></template>
<div id="card" class="upgrade"><span id="label">SPONSORED</span> upgrade</div>
<fl-bid-amount id="open-host"></fl-bid-amount>
<input id="light-input">
<fl-bid-period id="closed-host"></fl-bid-period>
</div>
<script>
  document.getElementById('open-host').attachShadow({ mode: 'open' }).innerHTML =
    '<style>label { color: green; }</style><label id="amount-label">Bid amount</label><input id="shadow-amount">';
  document.getElementById('closed-host').attachShadow({ mode: 'closed' }).innerHTML =
    '<label id="period-label">Delivery days</label><input id="shadow-period">';
</script>
</body></html>)";

// Runs one table through query_selector_all, query_selector, a lookup within an element and
// wait_for_selector, so the lookups cannot drift apart in what they count as text or which shadow
// trees they enter.
TEST_F(PageTest, TextAndShadowTreesFollowOneRuleInEveryLookup) {
    open("/content", CONTENT_PAGE);
    const auto root = find("#root");
    // has-text also matches ancestors, so "SPONSORED" gives both root and card, while text= gives
    // only the innermost label. A shadow root's children count as children of the host, which is
    // why "fl-bid-amount > input" matches. Matches from the document itself come before those from
    // shadow trees: light-input precedes shadow-amount although the host stands earlier in the
    // page. Closed shadow trees give nothing.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"text=SPONSORED", {"label"}},
        {"text=\"SPONSORED listing\"", {}},
        {"text=in a script", {}},
        {"text=without scripts", {}},
        {"text=in a template", {}},
        {"div:has-text(\"SPONSORED\")", {"root", "card"}},
        {"div:has-text(\"in a script\")", {}},
        {"html:has-text(\"SPONSORED listing\")", {}},
        {"title:has-text(\"SPONSORED\")", {}},
        {"meta:has-text(\"\")", {}},
        {"fl-bid-amount input", {"shadow-amount"}},
        {"fl-bid-amount > input", {"shadow-amount"}},
        {"#root input", {"light-input", "shadow-amount"}},
        {"input", {"light-input", "shadow-amount"}},
        {"#shadow-amount, #light-input", {"light-input", "shadow-amount"}},
        {"text=Bid amount", {"amount-label"}},
        {"text=\"Bid amount\"", {"amount-label"}},
        {"label:has-text(\"bid amount\")", {"amount-label"}},
        {"fl-bid-amount:has-text(\"Bid amount\")", {"open-host"}},
        {"fl-bid-period input", {}},
        {"text=Delivery days", {}},
        {"label", {"amount-label"}},
    };
    // Takes handles from whichever lookup produced them, unlike ids(), which does its own
    // page-wide query.
    auto ids_of = [this](const std::vector<Element>& elements) {
        std::vector<std::string> out;
        for (const auto& element : elements) out.emplace_back(run(element.evaluate("el => el.id")).as_string());
        return out;
    };
    for (const auto& [selector, expected] : cases) {
        SCOPED_TRACE(selector);
        EXPECT_EQ(ids(selector), expected);
        // The single lookup must agree with the head of the full list, or be empty where that list
        // is empty.
        const auto first = run(page().query_selector(selector));
        EXPECT_EQ(first ? ids_of({*first}) : std::vector<std::string>{},
                  expected.empty() ? expected : std::vector<std::string>{expected.front()});
        // For "div:has-text" with "SPONSORED", {root, card} becomes {card}; rows without root stay
        // as they are.
        auto within = expected;
        std::erase(within, "root");  // a lookup within an element searches its descendants
        EXPECT_EQ(ids_of(run(root.query_selector_all(selector))), within);
        // A selector that matches nothing has to use up its whole wait, so the limit is kept
        // short: the ten empty rows cost about two seconds together. The matching rows get 10 s,
        // which they need only on a slow machine.
        if (expected.empty()) {
            EXPECT_THROW(run(page().wait_for_selector(selector, 200ms)), TimeoutError);
        } else {
            EXPECT_EQ(ids_of({run(page().wait_for_selector(selector, 10s))}), (std::vector<std::string>{expected.front()}));
        }
    }
    // Here the host itself is the starting point, so the lookup has to enter the host's own shadow
    // tree. The closed host gives an empty list and not an error.
    const auto host = find("#open-host");
    EXPECT_EQ(ids_of(run(host.query_selector_all("input"))), (std::vector<std::string>{"shadow-amount"}));
    EXPECT_EQ(ids_of(run(find("#closed-host").query_selector_all("input"))), std::vector<std::string>{});
}

// Transparent and off-screen elements count as visible because they are still rendered; the
// content of a closed details element or of a content-visibility:hidden box does not.
TEST_F(PageTest, VisibleMeansRenderedForAPerson) {
    open("/rendered", R"(<details id="closed"><summary id="summary">More</summary><p id="in-closed">folded away</p></details>
        <details open><summary>Open</summary><p id="in-open">shown</p></details>
        <div style="content-visibility:hidden"><p id="skipped">not rendered</p></div>
        <p id="transparent" style="opacity:0">transparent</p>
        <p id="off-screen" style="position:absolute;left:-5000px;top:-5000px">off screen</p>)");
    const std::vector<std::pair<std::string, bool>> cases = {
        {"#summary", true}, {"#in-closed", false},   {"#in-open", true},
        {"#skipped", false}, {"#transparent", true}, {"#off-screen", true},
    };
    // is_visible() and the wait must share one notion of visibility, otherwise a wait could return
    // an element that is_visible() then denies.
    for (const auto& [selector, visible] : cases) {
        SCOPED_TRACE(selector);
        EXPECT_EQ(run(find(selector).is_visible()), visible);
        if (visible) {
            run(page().wait_for_selector(selector, 10s));
        } else {
            EXPECT_THROW(run(page().wait_for_selector(selector, 200ms)), TimeoutError);
        }
    }
}

// The page has buttons, but none inside the tabs container, so the last lookup would succeed if
// the search leaked out of the element.
TEST_F(PageTest, QueryWithinAnElementSearchesItsDescendants) {
    open("/within", SELECTOR_PAGE);
    const auto tabs = find(".TabsContainer");
    const auto link = run(tabs.query_selector("a:has-text(\"details\")"));
    ASSERT_TRUE(link);
    EXPECT_EQ(run(link->evaluate("el => el.id")), "a2");
    EXPECT_EQ(run(tabs.query_selector_all("a")).size(), 2u);
    EXPECT_FALSE(run(tabs.query_selector("button")));
}

// The 60 s limit is far longer than a parse error needs. A selector wrongly treated as "no match
// yet" would run into TimeoutError, which is caught ahead of DriverError so that it is reported as
// a time-out and not judged by its message.
TEST_F(PageTest, MalformedSelectorFailsAtOnce) {
    open("/malformed", SELECTOR_PAGE);
    // The rows cover unclosed brackets, parentheses and quotes, a combinator or comma with nothing
    // after it, a blank selector, has-text without a quoted argument, and quoted text that is
    // empty or only spaces.
    for (const std::string selector : {"div[", "button:has-text(\"x\"", "text=\"abc", "..a", "a >", "#x1,", "  ",
                                       "button:has-text()", "button:has-text(Bid)", "text=\"\"", "text=\"  \""}) {
        try {
            run(page().wait_for_selector(selector, 60s));
            ADD_FAILURE() << selector << " was accepted";
        } catch (const TimeoutError& e) {
            ADD_FAILURE() << selector << " waited for its time-out: " << e.what();
        } catch (const DriverError& e) {
            EXPECT_NE(std::string(e.what()).find("Malformed selector"), std::string::npos) << e.what();
        }
        // The plain lookup must refuse the same selectors and not answer that nothing was found.
        EXPECT_THROW(run(page().query_selector(selector)), DriverError) << selector;
    }
}

// Three different ways to be unseen: visibility:hidden keeps its box, display:none has no box, and
// the last has a box of zero size. find() would throw if a plain lookup skipped them, so this also
// shows that query_selector ignores visibility.
TEST_F(PageTest, HiddenElementsAreFoundButNotVisibleAndNotWaitedFor) {
    open("/hidden", R"(<div id="shown">shown</div>
        <div id="invisible" style="visibility:hidden">a</div>
        <div id="undisplayed" style="display:none">b</div>
        <div id="empty" style="width:0;height:0;overflow:hidden">c</div>)");
    EXPECT_TRUE(run(find("#shown").is_visible()));
    for (const std::string selector : {"#invisible", "#undisplayed", "#empty"}) {
        EXPECT_FALSE(run(find(selector).is_visible())) << selector;
        EXPECT_THROW(run(page().wait_for_selector(selector, 300ms)), TimeoutError) << selector;
    }
}

// The two waits end for different reasons. #added does not exist until a script inserts it, while
// #box is attached from the start and only its style changes, so watching for inserted nodes alone
// would miss it.
TEST_F(PageTest, WaitGivesAnElementOnceItIsAttachedAndVisible) {
    open("/appears", R"(<div id="box" style="display:none">late</div><script>
        setTimeout(() => { const b = document.createElement('b'); b.id = 'added'; b.textContent = 'x'; document.body.append(b); }, 200);
        setTimeout(() => { document.getElementById('box').style.display = 'block'; }, 300);
        </script>)");
    EXPECT_EQ(run(run(page().wait_for_selector("#added", 10s)).text_content()), "x");
    EXPECT_EQ(run(run(page().wait_for_selector("#box", 10s)).inner_text()), "late");
}

// The function runs in the page and receives the selector engine and the JSON argument; a null
// root makes the engine search the whole document.
TEST_F(PageTest, FindWithEngineGivesTheElementTheFunctionReturns) {
    open("/find-with-engine", SELECTOR_PAGE);
    const auto found = run(page().find_with_engine("(engine, selector) => engine.query(null, selector)", json::string("#p2")));
    ASSERT_TRUE(found);
    EXPECT_EQ(run(found->inner_text()), "Sponsored");
    // Null, a number, a text node and an unmatched query all have to come back as an empty
    // optional, since none of them is an element. The first three functions simply ignore the
    // argument passed.
    for (const std::string function : {"() => null", "() => 7", "() => document.getElementById('p1').firstChild",
                                       "(engine, selector) => engine.query(null, selector)"}) {
        EXPECT_FALSE(run(page().find_with_engine(function, json::string("#none")))) << function;
    }
    // An exception inside the function must surface as an error and must not pass for "nothing
    // found".
    EXPECT_THROW(run(page().find_with_engine("() => { throw new Error('broken'); }")), DriverError);
    try {
        run(page().find_with_engine("(engine, selector) => engine.query(null, selector)", json::string("div[")));
        ADD_FAILURE() << "a malformed selector was accepted";
    } catch (const DriverError& e) {
        EXPECT_NE(std::string(e.what()).find("Malformed selector"), std::string::npos) << e.what();
    }
}

TEST_F(PageTest, WaitIsReArmedInTheDocumentThatReplacesTheOldOne) {
    server_->route("GET", "/second", [](const Request&) {
        return Response::html(R"(<script>setTimeout(() => {
            const p = document.createElement('p'); p.id = 'late'; p.textContent = 'second page'; document.body.append(p);
        }, 300);</script>)");
    });
    open("/first", R"(<a id="go" href="/second">next</a>)");
    // The wait begins in /first, which has no #late and never gets one. It can succeed only if it
    // carries on in the document that replaces it.
    auto waited = [this]() -> task<std::string> {
        auto element = co_await page().wait_for_selector("#late", 15s);
        co_return co_await element.inner_text();
    };
    auto navigate = [this]() -> task<void> {
        // The pause lets the wait settle in the first document before the click navigates away;
        // without it the wait might start in the second page and prove nothing.
        co_await sleep_for(100ms);
        co_await find("#go").click();
    };
    using namespace asio::experimental::awaitable_operators;
    // The && operator runs both coroutines concurrently on the loop and finishes when both have.
    // The void side adds nothing to the result, so the expression yields only the string.
    EXPECT_EQ(run(waited() && navigate()), "second page");
    EXPECT_EQ(run(page().url()), server_->base_url() + "/second");
}

// "hello wide world" has 16 characters, so a full selection runs from 0 to 16. A double click
// would select a single word and give a narrower range.
TEST_F(PageTest, TripleClickSelectsTheWholeField) {
    open("/triple", R"(<input id="f" value="hello wide world" style="width:300px">)");
    run(find("#f").click(3));
    EXPECT_EQ(eval("() => { const f = document.getElementById('f'); return [f.selectionStart, f.selectionEnd]; }"),
              json::parse("[0, 16]"));
}

// The cover takes up the whole viewport for 300 ms, and a click sent earlier would land on it and
// leave the button reading "press". event.detail is the click count, so "clicked 1" also shows
// that a single click was sent.
TEST_F(PageTest, ClickWaitsUntilNothingCoversTheElement) {
    open("/covered", R"(<button id="b" onclick="this.textContent = 'clicked ' + event.detail">press</button>
        <div id="cover" style="position:fixed;inset:0;background:#fff"></div>
        <script>setTimeout(() => document.getElementById('cover').remove(), 300);</script>)");
    run(find("#b").click());
    EXPECT_EQ(run(find("#b").inner_text()), "clicked 1");
}

// Each page moves its button for 1.2 s from the load on, one way per case; the click
// comes while it moves, after the document has been quiet long enough that only the
// motion itself can tell.
TEST_F(PageTest, ClickWaitsUntilTheElementStopsMoving) {
    struct Motion {
        std::string name;
        std::string html;
    };
    const std::string button = R"(<button id="b" style="position:absolute;top:40px;left:0;width:120px">press</button>)";
    // Top-level let and const are shared between a page's classic scripts, so the scripts below
    // can use b and clear moving. They must therefore come after this one.
    const std::string record = R"(<script>let moving = true; const b = document.getElementById('b');
        b.addEventListener('click', () => { b.textContent = moving ? 'clicked while moving' : 'clicked at rest'; });</script>)";
    // The transition row reads the button's box before changing left, which makes the browser
    // settle the starting position; without that the change could apply with no transition. The
    // script row moves half a pixel per millisecond, 300 px after 600 ms, and triggers no
    // animation or transition event, so only watching the position can reveal it.
    const std::vector<Motion> motions = {
        {"animation", R"(<style>@keyframes slide { from { left: 0 } to { left: 600px } }
            #b { animation: slide 1200ms linear forwards }</style>)" + button + record +
                          R"(<script>b.addEventListener('animationend', () => { moving = false; });</script>)"},
        {"transition", R"(<style>#b { transition: left 1200ms linear }</style>)" + button + record +
                           R"(<script>b.addEventListener('transitionend', () => { moving = false; });
                b.getBoundingClientRect(); b.style.left = '600px';</script>)"},
        {"script", button + record + R"(<script>const start = performance.now();
                const step = (now) => {
                    if (now - start < 1200) { b.style.left = ((now - start) / 2) + 'px'; requestAnimationFrame(step); }
                    else { b.style.left = '600px'; moving = false; }
                };
                requestAnimationFrame(step);</script>)"},
    };
    for (const auto& motion : motions) {
        open("/moving-" + motion.name, motion.html);
        // About 900 ms of the 1200 ms motion remain after this pause, so a click that did not wait
        // would record "clicked while moving".
        run(sleep_for(300ms));
        run(find("#b").click());
        EXPECT_EQ(run(find("#b").inner_text()), "clicked at rest") << motion.name;
    }
}

// The page notes an event type only the first time an element receives it, so the lists show which
// types arrived and in what order, not how often.
TEST_F(PageTest, FillReplacesTheValueAndThePageSeesInput) {
    open("/fill", R"(<input id="input" value="old"><textarea id="area">old</textarea>
        <div id="editable" contenteditable="true">old <b>rich</b></div>
        <script>
        window.seen = {};
        for (const id of ['input', 'area', 'editable'])
          for (const type of ['beforeinput', 'input', 'change'])
            document.getElementById(id).addEventListener(type, () => { (seen[id] ||= []).includes(type) || seen[id].push(type); });
        </script>)");
    const std::string long_text(5000, 'x');
    // A contenteditable element has no change event, hence its shorter list. #area appears twice:
    // its recorded list is already complete after the first fill, so the 5000-character row mainly
    // checks that long text arrives whole and replaces the earlier value.
    const std::vector<std::tuple<std::string, std::string, std::string, std::vector<std::string>>> cases = {
        {"#input", "150", "el => el.value", {"beforeinput", "input", "change"}},
        {"#area", "line one\nline two", "el => el.value", {"beforeinput", "input", "change"}},
        {"#editable", "plain now", "el => el.textContent", {"beforeinput", "input"}},
        {"#area", long_text, "el => el.value", {"beforeinput", "input", "change"}},
    };
    for (const auto& [selector, text, read, events] : cases) {
        const auto element = find(selector);
        run(element.fill(text));
        EXPECT_EQ(run(element.evaluate(read)), json::value(text)) << selector;
        json::array expected;
        for (const auto& e : events) expected.emplace_back(e);
        EXPECT_EQ(eval_in_page("seen['" + selector.substr(1) + "']"), json::value(expected)) << selector;
    }
    // Filling with an empty string is the way to clear a field and must not be skipped as having
    // nothing to type.
    run(find("#input").fill(""));
    EXPECT_EQ(run(find("#input").evaluate("el => el.value")), "");
    // The body is neither a form field nor editable, so fill has to refuse it instead of typing
    // into whatever has the focus.
    EXPECT_THROW(run(find("body").fill("x")), DriverError);
}

TEST_F(PageTest, PressEnterGoesToTheFocusedFieldAsTheMainKeyboardsEnter) {
    // A chat box that sends on event.code "Enter" ignores the number pad's key.
    open("/press", R"(<form id="form"><input id="q" name="q"></form><input id="other">
        <script>
        document.getElementById('q').addEventListener('keydown', (e) => { window.pressed = [e.key, e.code, e.keyCode]; });
        document.getElementById('form').addEventListener('submit', (e) => {
          e.preventDefault(); document.title = 'submitted ' + document.getElementById('q').value; });</script>)");
    // The focus starts in another field outside the form, so the key reaches #q only if the
    // operations on the field move the focus there.
    run(find("#other").evaluate("el => el.focus()"));
    const auto field = find("#q");
    run(field.fill("query"));
    run(field.press("Enter"));
    EXPECT_EQ(eval_in_page("pressed"), json::parse(R"(["Enter", "Enter", 13])"));
    // Enter in a text field submits its form even without a button. The page's handler prevents
    // the navigation and writes the title instead, so the result can still be read from the same
    // document.
    EXPECT_EQ(eval("document.title"), "submitted query");
    EXPECT_THROW(run(field.press("NoSuchKey")), DriverError);
}

// alert and confirm block the page's script until they are answered. The click can complete only
// because the suite's dialog handler accepts them while run() is turning the loop.
TEST_F(PageTest, DialogsRaisedDuringAnOperationAreReportedAndAccepted) {
    dialogs_.clear();
    open("/dialogs", R"(<button id="b" onclick="alert('first'); document.getElementById('out').textContent = 'confirmed:' + confirm('sure?');">go</button>
        <p id="out"></p>)");
    run(find("#b").click());
    // An accepted confirm returns true to the page. The wait allows for the text being written
    // after the click has already returned.
    EXPECT_EQ(run(run(page().wait_for_selector("text=confirmed:", 10s)).inner_text()), "confirmed:true");
    EXPECT_EQ(dialogs_, (std::vector<std::string>{"alert:first", "confirm:sure?"}));
}

TEST_F(PageTest, NetworkIdleOnAQuietPageAndTimeOutOnABusyOne) {
    // The answer never comes, so a fetch of this path stays in flight for as long as its document
    // lives.
    server_->route("GET", "/hang", [](const Request&) { return Response::hang(); });
    open("/quiet", "<p>quiet</p>");
    run(page().wait_for_load_state("networkidle", 5s));
    open("/busy", R"(<p>busy</p><script>fetch('/hang');</script>)");
    // The limit has to exceed the quiet time, otherwise even a quiet page would time out and the
    // check would prove nothing.
    EXPECT_THROW(run(page().wait_for_load_state("networkidle", 1500ms)), TimeoutError);
    // Its script holds the page longer than the quiet time before the load, and it
    // starts its request a moment after the load: the quiet time is counted after both.
    open("/late", R"(<p>late</p><script>
        const until = performance.now() + 800;
        while (performance.now() < until) {}
        addEventListener('load', () => setTimeout(() => fetch('/hang'), 200));
    </script>)");
    EXPECT_THROW(run(page().wait_for_load_state("networkidle", 1500ms)), TimeoutError);
    // The request left hanging by the previous document must not count against the new one.
    open("/quiet", "<p>quiet again</p>");
    run(page().wait_for_load_state("networkidle", 5s));
}

TEST_F(PageTest, GoToTimesOutOnASlowPageAndFailsOnARefusedConnection) {
    server_->route("GET", "/slow", [](const Request&) { return Response::html("slow").with_delay(5s); });
    EXPECT_THROW(run(page().go_to(server_->base_url() + "/slow", 500ms)), TimeoutError);

    // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of the
    // block, so afterwards nothing listens there and a connection is refused. Its io_context is
    // never run, since the socket only needs an owner.
    unsigned short closed_port = 0;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = probe.local_endpoint().port();
    }
    // A refusal is known at once and must be reported as a failed navigation. TimeoutError is
    // caught first because it would mean the refusal was ignored until the 10 s had passed.
    try {
        run(page().go_to("http://127.0.0.1:" + std::to_string(closed_port) + "/", 10s));
        ADD_FAILURE() << "navigation to a closed port succeeded";
    } catch (const TimeoutError& e) {
        ADD_FAILURE() << "a refused connection became a time-out: " << e.what();
    } catch (const DriverError& e) {
        EXPECT_NE(std::string(e.what()).find("failed"), std::string::npos) << e.what();
    }
}

TEST_F(PageTest, UrlFollowsRedirects) {
    server_->route("GET", "/old", [](const Request&) { return Response::redirect("/new?from=old"); });
    server_->route("GET", "/new", [](const Request&) { return Response::html("new"); });
    run(page().go_to(server_->base_url() + "/old", 10s));
    EXPECT_EQ(run(page().url()), server_->base_url() + "/new?from=old");
}

// The answer's status tells an error page from the page it stands in for; after a
// redirect it is the target's.
TEST_F(PageTest, DocumentStatusIsTheLastNavigationsAnswer) {
    server_->route("GET", "/status/ok", [](const Request&) { return Response::html("<p>fine</p>"); });
    server_->route("GET", "/status/missing", [](const Request&) { return Response::html("<h1>Not found</h1>", 404); });
    server_->route("GET", "/status/moved", [](const Request&) { return Response::redirect("/status/ok"); });
    server_->route("GET", "/status/broken", [](const Request&) { return Response::html("<h1>Server error</h1>", 500); });
    // The moved row expects 200, the status of the page it leads to, and not that of the redirect.
    const std::vector<std::pair<std::string, int>> cases = {
        {"/status/ok", 200}, {"/status/missing", 404}, {"/status/moved", 200}, {"/status/broken", 500}};
    for (const auto& [path, status] : cases) {
        run(page().go_to(server_->base_url() + path, 10s));
        run(page().wait_for_load_state("networkidle", 5s));
        // document_status() is a plain call, not a task, so it can only report what the driver has
        // already recorded.
        EXPECT_EQ(page().document_status(), std::optional<int>(status)) << path;
    }
    // A document of no HTTP answer has none, whatever the page before it answered.
    run(page().go_to("about:blank", 10s));
    EXPECT_EQ(page().document_status(), std::nullopt);
}

// A script may be an expression, a function that is called and, if async, awaited, or a run of
// statements whose last value is the result. undefined has no JSON form and arrives as null.
TEST_F(PageTest, EvaluateGivesPlainData) {
    open("/evaluate", "<p id=p>x</p>");
    EXPECT_EQ(eval("1 + 2"), json::value(3));
    EXPECT_EQ(eval("() => ({list: [1, 'two', null, 2.5], flag: true})"), json::parse(R"({"list":[1,"two",null,2.5],"flag":true})"));
    EXPECT_EQ(eval("async () => document.getElementById('p').textContent"), "x");
    EXPECT_EQ(eval("const a = 2; a * 3"), json::value(6));
    EXPECT_TRUE(eval("undefined").is_null());
    EXPECT_THROW(eval("() => { throw new Error('broken'); }"), DriverError);
    // A SyntaxError thrown while the script runs is its failure, not a sign of statements.
    EXPECT_THROW(eval("() => JSON.parse('not json')"), DriverError);
}

// inner_text follows what is rendered and drops the hidden span, while text_content joins all text
// nodes, hence "Hello secretworld".
TEST_F(PageTest, ElementTextsAndHandles) {
    open("/texts", R"(<div id="outer"><div id="it">Hello <span style="display:none">secret</span>world</div></div>)");
    const auto it = find("#it");
    EXPECT_EQ(run(it.inner_text()), "Hello world");
    EXPECT_EQ(run(it.text_content()), "Hello secretworld");
    // as_element() gives a value only when the handle refers to an element. The checks below try a
    // number, a text node and null, which all leave it empty.
    const auto parent = run(it.evaluate_handle("el => el.parentElement")).as_element();
    ASSERT_TRUE(parent);
    EXPECT_EQ(run(parent->evaluate("el => el.id")), "outer");
    EXPECT_FALSE(run(it.evaluate_handle("el => el.childNodes.length")).as_element());
    EXPECT_FALSE(run(it.evaluate_handle("el => el.firstChild")).as_element());  // a text node
    EXPECT_FALSE(run(it.evaluate_handle("el => el.closest('table')")).as_element());
}

TEST_F(PageTest, ElementOfAReplacedDocumentIsGone) {
    // Both documents use the id "p" on purpose: if the stale handle were quietly resolved again by
    // its id, it would answer "after" instead of failing.
    open("/before", "<p id=p>before</p>");
    const auto old = find("#p");
    open("/after", "<p id=p>after</p>");
    try {
        run(old.inner_text());
        ADD_FAILURE() << "a stale element answered";
    } catch (const DriverError& e) {
        EXPECT_NE(std::string(e.what()).find("gone"), std::string::npos) << e.what();
    }
}

// #top is in view already, so any scrolling would show as a nonzero scrollY. #far lies below a
// 3000 px spacer and must end up entirely inside the viewport, whatever the exact position.
TEST_F(PageTest, ScrollIntoViewOnlyWhenNeeded) {
    open("/scroll", R"(<p id="top">top</p><div style="height:3000px"></div><p id="far">far</p>)");
    run(find("#top").scroll_into_view_if_needed());
    EXPECT_EQ(eval("scrollY"), json::value(0));
    run(find("#far").scroll_into_view_if_needed());
    EXPECT_EQ(eval("(() => { const r = document.getElementById('far').getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; })()"),
              json::value(true));
}

TEST_F(PageTest, ScreenshotIsAFullPagePng) {
    open("/shot", R"(<body style="margin:0"><div style="height:1000px;background:#c33"></div>
        <div style="height:1000px;background:#3c3"></div><div style="height:1000px;background:#33c"></div></body>)");
    // The picture goes beside the profile directory, not into it, so one kept through the
    // environment variable survives the suite's cleanup.
    const auto path = profile_.parent_path() / ("ostrelle-shot-" + std::to_string(::getpid()) + ".png");
    run(page().screenshot(path));
    std::ifstream in(path, std::ios::binary);
    std::string png((std::istreambuf_iterator<char>(in)), {});
    // The signature takes bytes 0 to 7 of a PNG, and the header chunk puts the width at 16 and the
    // height at 20, four bytes each. The reads below therefore need at least 24 bytes.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // PNG integers are big-endian. Reading through unsigned char avoids sign extension of bytes
    // above 0x7F: 00 00 0B B8 gives 11 * 256 + 184 = 3000.
    const auto u32 = [&](std::size_t at) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
        return (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
    };
    EXPECT_EQ(u32(20), 3000u);  // the whole document, not the 900 px viewport
    EXPECT_GE(u32(16), 1200u);
    if (!std::getenv("OSTRELLE_KEEP_SHOT")) fs::remove(path);
}

TEST_F(PageTest, TallPageJoinedFromTilesShowsWhatFirefoxCapturesInOneShot) {
    // Taller than one tile, yet within what Firefox captures at once: the two pictures
    // must be the same, pixel for pixel, tile seams included.
    open("/tall", R"(<body style="margin:0;font:15px sans-serif"><script>
        for (let i = 0; i < 420; i++) {
          const card = document.createElement('div');
          card.style.cssText = 'height:' + (45 + i % 7) + 'px;border-bottom:1px solid #222;background:hsl(' + (i * 37 % 360) + ',55%,' + (45 + i % 40) + '%)';
          card.innerHTML = '<b>Bid ' + i + '</b> <i>$' + (i * 13 % 500) + ' in 3 days</i> — a proposal that wraps onto the next line for the card';
          document.body.append(card);
        }</script></body>)");
    // Card heights cycle from 45 to 51 px plus a 1 px border, 343 px per seven cards, so 420 cards
    // make 20580 px. The changing heights, colours and numbers make a row lost or repeated at a
    // seam show up as a difference.
    const auto height = eval("document.documentElement.scrollHeight").to_number<int>();
    ASSERT_GT(height, 16384);
    const auto path = profile_.parent_path() / ("ostrelle-tall-" + std::to_string(::getpid()) + ".png");
    run(page().screenshot(path));
    std::ifstream in(path, std::ios::binary);
    const auto joined = testing::read_png(std::string((std::istreambuf_iterator<char>(in)), {}));
    if (!std::getenv("OSTRELLE_KEEP_SHOT")) fs::remove(path);

    // Goes past Page::screenshot and sends the protocol command directly. The origin "document"
    // asks for the whole document and not only the viewport, which gives a reference picture made
    // without joining.
    auto session = page().browsing_context()->session();
    json::object whole{{"context", page().context_id()}, {"origin", "document"}};
    const auto answer = run(session->command("browsingContext.captureScreenshot", std::move(whole), 60s));
    const auto base64_data = answer.at("data").as_string();
    // decoded_size() is an upper bound that ignores padding, so the buffer is cut to the byte
    // count decode() returns first. "AA==" reserves 3 bytes and yields 1.
    std::string one_shot(boost::beast::detail::base64::decoded_size(base64_data.size()), '\0');
    one_shot.resize(boost::beast::detail::base64::decode(one_shot.data(), base64_data.data(), base64_data.size()).first);
    const auto expected = testing::read_png(one_shot);

    // Both decodes must have succeeded before their sizes and pixels mean anything.
    ASSERT_EQ(joined.error, "");
    ASSERT_EQ(expected.error, "");
    EXPECT_EQ(joined.width, expected.width);
    ASSERT_EQ(joined.height, expected.height);
    EXPECT_EQ(joined.height, static_cast<std::uint32_t>(height));
    // Pixels take four bytes, so dividing the offset by width * 4 gives the row: at a width of
    // 1280, offset 5125120 is row 1001. That tells whether a difference sits at a seam.
    const auto mismatch = std::mismatch(joined.rgba.begin(), joined.rgba.end(), expected.rgba.begin());
    EXPECT_TRUE(mismatch.first == joined.rgba.end())
        << "first differing row: " << (mismatch.first - joined.rgba.begin()) / (joined.width * 4);
}

// The pages are compared as shared pointers, so the context must hand out the same Page objects
// and not new wrappers. The first page stays in front, and the rest of the suite goes on using it.
TEST_F(PageTest, NewPageIsListedAfterTheFirst) {
    auto created = run(context_->new_page());
    const auto pages = context_->pages();
    ASSERT_GE(pages.size(), 2u);
    EXPECT_EQ(pages.front(), *page_);
    EXPECT_EQ(pages.back(), created);
    // A page opened later must get the same viewport size as the first, not the browser's own
    // default.
    EXPECT_EQ(run(created->evaluate("[innerWidth, innerHeight]")), json::parse("[1280, 900]"));
}

// A string with a lone UTF-16 surrogate crosses the link as an escape our JSON reader
// refuses: the command that waits for that answer fails at once, not after its
// time-out, and the link goes on serving.
TEST_F(PageTest, AnAnswerThatCannotBeReadFailsItsCommandAtOnce) {
    open("/unreadable", "<p id=p>x</p>");
    const auto started = steady_clock::now();
    try {
        // The doubled backslash leaves the escape for JavaScript to interpret, so the lone half of
        // the pair arises in the page and not in the C++ literal.
        eval("'cut \\uD83D here'");
        ADD_FAILURE() << "the unreadable answer was taken";
    } catch (const DriverError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot be read"), std::string::npos) << e.what();
    }
    // The bound separates failing on the unreadable answer from waiting for one that is never
    // matched to its command.
    EXPECT_LT(steady_clock::now() - started, 10s);
    EXPECT_EQ(eval("1 + 1"), json::value(2));
}

}  // namespace
}  // namespace ostrelle::browser
