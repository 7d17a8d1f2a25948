// The rewrite queue: a real engine against the loopback chat service, a real history database in
// a temp XDG home, a manual clock for the wait before inserting, and a delegate of the test's own.
#include "core/AppLogger.h"
#include "core/LocalHistoryStore.h"
#include "output/rewrite/RewriteQueue.h"
#include "rewrite/FakeChatService.h"
#include "support/Harness.h"

#include <QTimer>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace talvora;
using talvora::test::FakeChatService;
using talvora::test::HttpAnswer;
using talvora::test::LoopbackHttpServer;

namespace {

class RecordingDelegate : public RewriteQueueDelegate {
public:
    std::vector<std::string> events;
    std::vector<std::vector<ParsedTag>> executed;
    std::string feedback;
    int refreshes = 0;
    // Misbehaviour a controller could show.
    bool refreshNeverCallsDone = false, refreshThrows = false, actionsThrow = false;
    // What the insertion answers at once; none: it answers when the test calls pendingInsert.
    std::optional<bool> insertAnswer = true;
    std::function<void(bool)> pendingInsert;

    void rewriteQueueShowOverlay(const std::string& text, OverlayKind kind, bool autoHide,
                                 const std::string& tip) override {
        events.push_back(std::string(kind == OverlayKind::preview ? "preview" : "final") + "|" + text + "|" +
                         (autoHide ? "hide" : "stay") + "|" + tip);
    }
    void rewriteQueueShowActionToast(const std::string& text) override { events.push_back("toast|" + text); }
    void rewriteQueueRefreshHistory(std::function<void()> done) override {
        ++refreshes;
        events.push_back("refresh");
        if (refreshThrows) throw std::runtime_error("refresh broke");
        if (!refreshNeverCallsDone) QTimer::singleShot(0, [done] { done(); });
    }
    void rewriteQueueInsertText(const std::string& text, const std::optional<FrontApplication>& target,
                                std::function<void(bool)> done) override {
        events.push_back("insert|" + text + "|" + (target ? std::to_string(target->pid) : "none"));
        if (insertAnswer)
            done(*insertAnswer);
        else
            pendingInsert = std::move(done);
    }
    void rewriteQueueKeepUnsavedText(const std::string& text) override { events.push_back("unsaved|" + text); }
    std::string rewriteQueueExecuteActions(const std::vector<ParsedTag>& actions) override {
        executed.push_back(actions);
        events.push_back("actions|" + std::to_string(actions.size()));
        if (actionsThrow) throw std::runtime_error("action broke");
        return feedback;
    }
};

class RewriteQueueTest : public ::testing::Test {
protected:
    talvora::test::ScopedXdgHome home;
    FakeChatService service;
    ManualClock clock;
    SmartEditEngine engine{service.baseURL()};
    LocalHistoryStore store{(home.data() / "Talvora" / "history.db").string()};
    std::unique_ptr<RewriteQueue> queue = std::make_unique<RewriteQueue>(engine, store, &clock);
    RecordingDelegate delegate;

    void SetUp() override { queue->setDelegate(&delegate); }

    static RewriteQueueItem item(std::string raw, bool insert = true) {
        RewriteQueueItem i;
        i.rawText = std::move(raw);
        i.groqAPIKey = "gsk_queueSECRET0123456789";
        i.effectiveSystemPrompt = "SYS";
        i.timeout = 5;
        i.target = FrontApplication{4242, 7, "editor"};
        i.asrModel = "0.6B-8bit";
        i.shouldInsert = insert;
        i.actionTags = {"toggle_bg", "switch_scene"};
        return i;
    }

    bool has(const std::string& event) const {
        return std::find(delegate.events.begin(), delegate.events.end(), event) != delegate.events.end();
    }
    // Lets the request finish, then moves the clock past the wait before inserting.
    void runUntilIdle() {
        for (int i = 0; i < 200 && queue->isBusy(); ++i) {
            talvora::test::waitUntil([&] { return clock.pendingTimers() > 0 || !queue->isBusy(); }, 10.0);
            clock.advance(RewriteQueue::insertDelaySeconds);
            talvora::test::spinFor(0.01);
        }
        ASSERT_FALSE(queue->isBusy());
    }
    std::vector<TranscriptItem> rows() const { return store.fetch(HistoryQuery{50, std::nullopt}); }
};

std::string logText() {
    AppLogger::shared().flush();
    std::ifstream in(AppLogger::shared().logURL());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST_F(RewriteQueueTest, RewritesStoresWaitsThenInserts) {
    service.script({FakeChatService::chat("Hello world.")});
    queue->enqueue(item("um hello world"));
    EXPECT_TRUE(queue->isBusy());
    ASSERT_TRUE(talvora::test::waitUntil([&] { return clock.pendingTimers() > 0; }, 10.0));
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"preview|um hello world|stay|Rewriting..."}));
    ASSERT_EQ(rows().size(), 1u); // stored before the wait

    clock.advance(0.079);
    EXPECT_FALSE(has("insert|Hello world.|4242"));
    clock.advance(0.002);
    talvora::test::waitUntil([&] { return !queue->isBusy(); });
    EXPECT_EQ(delegate.events,
              (std::vector<std::string>{"preview|um hello world|stay|Rewriting...", "insert|Hello world.|4242",
                                        "final|Hello world.|hide|Smart rewritten", "refresh"}));
    auto r = rows();
    EXPECT_EQ(r[0].text, "Hello world.");
    EXPECT_EQ(r[0].rawText, "um hello world");
    EXPECT_EQ(r[0].rewrittenText, "Hello world.");
    EXPECT_EQ(r[0].model, "0.6B-8bit");
    EXPECT_EQ(r[0].source, TranscriptItem::Source::push);
    EXPECT_FALSE(r[0].language);
    EXPECT_FALSE(r[0].duration);
    auto body = service.requests().at(0).body;
    EXPECT_NE(body.indexOf("\"reasoning_effort\":\"none\""), -1);
}

TEST_F(RewriteQueueTest, NewHoldMakesEarlierJobsSaveOnlyAndOrderIsKept) {
    HttpAnswer slow = FakeChatService::chat("First.");
    slow.trickleBytes = 32;
    slow.trickleMs = 40;
    service.script({slow, FakeChatService::chat("Second."), FakeChatService::chat("Third.")});
    queue->enqueue(item("first"));
    queue->enqueue(item("second"));
    EXPECT_EQ(queue->pendingCount(), 1u);
    ASSERT_TRUE(talvora::test::waitUntil([&] { return service.requests().size() >= 1; }, 10.0));
    talvora::test::spinFor(0.05);
    EXPECT_EQ(service.requests().size(), 1u); // the second waits for the first
    queue->yieldForNewHold();
    queue->enqueue(item("third"));
    runUntilIdle();

    EXPECT_TRUE(has("final|Saved (not inserted)|hide|Smart rewritten"));
    EXPECT_FALSE(has("insert|First.|4242"));
    EXPECT_FALSE(has("insert|Second.|4242"));
    EXPECT_TRUE(has("insert|Third.|4242"));
    auto r = rows(); // newest first
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].text, "First.");
    EXPECT_EQ(r[1].text, "Second.");
    EXPECT_EQ(r[0].text, "Third.");
    EXPECT_EQ(delegate.refreshes, 3);
    EXPECT_NE(logText().find("RewriteQueue: yielded active job for new hold (local=false)"), std::string::npos);
}

TEST_F(RewriteQueueTest, EscItemAndAHoldDuringTheWait) {
    service.script({FakeChatService::chat("Kept.")});
    queue->enqueue(item("kept", false));
    runUntilIdle();
    EXPECT_TRUE(has("final|Saved (not inserted)|hide|Smart rewritten"));
    EXPECT_FALSE(has("insert|Kept.|4242"));
    EXPECT_EQ(rows().size(), 1u);

    // Once the row is stored the decision stands: a hold during the wait does not stop insertion.
    delegate.events.clear();
    queue->enqueue(item("again"));
    ASSERT_TRUE(talvora::test::waitUntil([&] { return clock.pendingTimers() > 0; }, 10.0));
    queue->yieldForNewHold();
    runUntilIdle();
    EXPECT_TRUE(has("insert|Kept.|4242"));
}

TEST_F(RewriteQueueTest, AnswerTagsRunAsActions) {
    delegate.feedback = "Background: OFF";
    service.script({FakeChatService::chat("<toggle_bg>off</toggle_bg>"),
                    FakeChatService::chat("Go on.<switch_scene>Code</switch_scene>")});
    queue->enqueue(item("关闭背景模式"));
    runUntilIdle();
    ASSERT_EQ(delegate.executed.size(), 1u);
    EXPECT_EQ(delegate.executed[0], (std::vector<ParsedTag>{{"toggle_bg", "off"}}));
    // Only tags: the raw text goes in, nothing counts as rewritten, yet the tip says rewritten.
    EXPECT_TRUE(has("insert|关闭背景模式|4242"));
    EXPECT_TRUE(has("final|关闭背景模式|hide|Smart rewritten"));
    EXPECT_TRUE(has("toast|Background: OFF"));
    EXPECT_FALSE(rows()[0].rewrittenText);

    delegate.events.clear();
    delegate.feedback = "";
    queue->enqueue(item("go on"));
    runUntilIdle();
    EXPECT_TRUE(has("insert|Go on.|4242"));
    EXPECT_FALSE(std::any_of(delegate.events.begin(), delegate.events.end(),
                             [](const std::string& e) { return e.rfind("toast|", 0) == 0; }));
}

TEST_F(RewriteQueueTest, WithoutVoiceActionsTheAnswerGoesInUnchanged) {
    service.script({FakeChatService::chat("Off.<toggle_bg>off</toggle_bg>"), FakeChatService::chat("  same  ")});
    auto i = item("off");
    i.voiceActionsEnabled = false;
    queue->enqueue(i);
    runUntilIdle();
    EXPECT_TRUE(delegate.executed.empty());
    EXPECT_TRUE(has("insert|Off.<toggle_bg>off</toggle_bg>|4242"));

    // Same text apart from blanks: stored as rewritten, but the tip says "Transcript".
    queue->enqueue(item(" same "));
    runUntilIdle();
    EXPECT_TRUE(has("final|same|hide|Transcript"));
    EXPECT_EQ(rows()[0].rewrittenText, "same");
}

TEST_F(RewriteQueueTest, FailedRewriteFallsBackToTheRawText) {
    const std::string key = "gsk_queueSECRET0123456789";
    service.script({LoopbackHttpServer::json(
                        401, QByteArray::fromStdString(R"({"error":{"message":"Invalid API Key )" + key + R"("}})")),
                    FakeChatService::chat("<think>only reasoning</think>")});
    queue->enqueue(item("raw words"));
    runUntilIdle();
    EXPECT_TRUE(has("insert|raw words|4242"));
    EXPECT_TRUE(has("final|raw words|hide|Transcript"));
    EXPECT_FALSE(rows()[0].rewrittenText);
    const std::string log = logText();
    EXPECT_NE(log.find("RewriteQueue: rewrite failed, using raw text: apiError(\"HTTP 401\", "), std::string::npos);
    EXPECT_EQ(log.find("SECRET"), std::string::npos);

    // An empty answer (only a reasoning block) also gives the raw text.
    queue->enqueue(item("second raw"));
    runUntilIdle();
    EXPECT_TRUE(has("final|second raw|hide|Transcript"));
    EXPECT_FALSE(rows()[0].rewrittenText);
}

// An error body is the peer's words: its line breaks cannot begin a line of the log that looks like
// one of ours, and above debug level the log names only its status and length (it may echo what
// was dictated).
TEST_F(RewriteQueueTest, AnErrorBodyStaysOnOneDebugLine) {
    const QByteArray body = "upstream said no to raw words\n2026-12-18T02:00:00.000Z [INFO] RewriteQueue: rewrite "
                            "done. forged\r\n\x1b[2Kcleared";
    service.script({LoopbackHttpServer::text(502, body)});
    queue->enqueue(item("raw words"));
    runUntilIdle();
    EXPECT_TRUE(has("insert|raw words|4242"));
    std::istringstream log(logText());
    int bodyLines = 0;
    for (std::string line; std::getline(log, line);) {
        EXPECT_NE(line.rfind("2026-12-18T02:00:00.000Z", 0), 0u) << line;
        EXPECT_EQ(line.find("\x1b"), std::string::npos) << line;
        if (line.find("upstream said no") == std::string::npos) continue;
        ++bodyLines;
        EXPECT_NE(line.find(" [DEBUG] RewriteQueue: the service answered HTTP 502: upstream said no to raw "
                            "words\\n2026-12-18T02:00:00.000Z [INFO] RewriteQueue: rewrite done. forged\\r\\n"),
                  std::string::npos)
            << line;
    }
    EXPECT_EQ(bodyLines, 1);
    EXPECT_NE(logText().find("[WARN] RewriteQueue: rewrite failed, using raw text: apiError(\"HTTP 502\", " +
                             std::to_string(body.size()) + "-byte body)"),
              std::string::npos);
}

// A reply over the size limit (here 5 MB of reasoning blocks and action tags) is refused: the raw
// text goes in, no action runs, and the log says why.
TEST_F(RewriteQueueTest, OversizedReplyKeepsTheRawTextAndRunsNothing) {
    std::string crafted;
    while (crafted.size() < 5 * SmartEditEngine::maxResponseBytes)
        crafted += "<think></think><toggle_bg>on</toggle_bg>";
    service.script({FakeChatService::chat(crafted)});
    queue->enqueue(item("raw words"));
    runUntilIdle();
    EXPECT_TRUE(delegate.executed.empty());
    EXPECT_TRUE(has("insert|raw words|4242"));
    EXPECT_FALSE(rows()[0].rewrittenText);
    EXPECT_NE(logText().find("RewriteQueue: rewrite failed, using raw text: apiError(\"Response too large"),
              std::string::npos);
}

TEST_F(RewriteQueueTest, GoneDelegateStillStoresAndQueueGoesOn) {
    auto gone = std::make_unique<RecordingDelegate>();
    queue->setDelegate(gone.get());
    gone.reset();
    queue->enqueue(item("one"));
    queue->enqueue(item("two"));
    runUntilIdle();
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(RewriteQueueTest, DestroyingTheQueueMidRequestIsQuiet) {
    HttpAnswer slow = FakeChatService::chat("late");
    slow.trickleBytes = 8;
    slow.trickleMs = 30;
    service.script({slow});
    queue->enqueue(item("one"));
    queue->enqueue(item("two"));
    talvora::test::waitUntil([&] { return !service.requests().empty(); });
    queue.reset(); // pending jobs are dropped
    talvora::test::spinFor(1.0);
    EXPECT_EQ(delegate.events.size(), 1u); // only the first job's "Rewriting..."
    EXPECT_TRUE(rows().empty());
}

// The bubble shows the text as pasted only once the delegate says it was: a paste that did not
// happen keeps the delegate's own bubble; an insertion that never answers ends after the bound.
TEST_F(RewriteQueueTest, TheTextIsShownAsPastedOnlyWhenItWas) {
    service.script({FakeChatService::chat("Not pasted."), FakeChatService::chat("Never answered."),
                    FakeChatService::chat("Next.")});
    delegate.insertAnswer = false;
    queue->enqueue(item("not pasted"));
    runUntilIdle();
    EXPECT_EQ(delegate.events,
              (std::vector<std::string>{"preview|not pasted|stay|Rewriting...", "insert|Not pasted.|4242", "refresh"}));

    delegate.events.clear();
    delegate.insertAnswer.reset();
    queue->enqueue(item("never answered"));
    queue->enqueue(item("next"));
    ASSERT_TRUE(talvora::test::waitUntil(
        [&] {
            clock.advance(RewriteQueue::insertDelaySeconds);
            return has("insert|Never answered.|4242");
        },
        10.0));
    clock.advance(RewriteQueue::insertBoundSeconds - 0.2);
    EXPECT_EQ(queue->pendingCount(), 1u); // still waiting for the answer
    clock.advance(0.3);
    delegate.insertAnswer = true;
    runUntilIdle();
    EXPECT_FALSE(has("final|Never answered.|hide|Smart rewritten"));
    EXPECT_TRUE(has("final|Next.|hide|Smart rewritten"));
    delegate.pendingInsert(true); // a late answer changes nothing
    EXPECT_FALSE(has("final|Never answered.|hide|Smart rewritten"));
    EXPECT_EQ(rows().size(), 3u);
}

TEST_F(RewriteQueueTest, ADelegateThatNeverCompletesDoesNotStallTheQueue) {
    service.script({FakeChatService::chat("One."), FakeChatService::chat("Two."),
                    FakeChatService::chat("Three.<toggle_bg>off</toggle_bg>"), FakeChatService::chat("Four.")});
    // No call back from the refresh: the job ends after the bound, its row already stored.
    delegate.refreshNeverCallsDone = true;
    queue->enqueue(item("one"));
    queue->enqueue(item("two"));
    ASSERT_TRUE(talvora::test::waitUntil(
        [&] {
            clock.advance(RewriteQueue::insertDelaySeconds);
            return has("refresh");
        },
        10.0));
    EXPECT_TRUE(queue->isBusy());
    clock.advance(RewriteQueue::refreshBoundSeconds - 0.1);
    EXPECT_EQ(queue->pendingCount(), 1u);
    clock.advance(0.2);
    delegate.refreshNeverCallsDone = false;
    runUntilIdle();
    EXPECT_TRUE(has("insert|Two.|4242"));

    // A throwing refresh ends the job at once; throwing actions keep the raw words.
    delegate.refreshThrows = true;
    delegate.actionsThrow = true;
    queue->enqueue(item("three raw"));
    queue->enqueue(item("four"));
    runUntilIdle();
    EXPECT_TRUE(has("insert|three raw|4242"));
    EXPECT_TRUE(has("insert|Four.|4242"));
    auto r = rows();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1].text, "three raw");
    EXPECT_FALSE(r[1].rewrittenText);
    EXPECT_NE(logText().find("RewriteQueue: delegate failed in refreshHistory: refresh broke"), std::string::npos);
}

// A job that comes back while a hold key is down and it is not known yet whether a dictation
// begins: its row is stored, its paste waits. A key chord lets it paste as if the key never went
// down; a hold that goes on makes it only save. A job still rewriting at a chord shows its bubble
// again.
TEST_F(RewriteQueueTest, AKeyDownHoldsThePasteUntilItIsSettled) {
    service.script({FakeChatService::chat("Hello world.")});
    for (bool chord : {true, false}) {
        SCOPED_TRACE(chord ? "a key chord" : "a hold");
        delegate.events.clear();
        const size_t before = rows().size();
        queue->enqueue(item("um hello world"));
        queue->holdBegins();
        ASSERT_TRUE(talvora::test::waitUntil([&] { return rows().size() == before + 1; }, 10.0));
        clock.advance(1.0);
        talvora::test::spinFor(0.05);
        EXPECT_EQ(delegate.events, (std::vector<std::string>{"preview|um hello world|stay|Rewriting..."}));
        EXPECT_TRUE(queue->isBusy());
        if (chord)
            queue->holdAbandoned();
        else
            queue->yieldForNewHold();
        runUntilIdle();
        EXPECT_EQ(has("insert|Hello world.|4242"), chord);
        EXPECT_EQ(has("final|Saved (not inserted)|hide|Smart rewritten"), !chord);
    }

    HttpAnswer slow = FakeChatService::chat("Later.");
    slow.trickleBytes = 10;
    slow.trickleMs = 50;
    service.script({slow});
    delegate.events.clear();
    queue->enqueue(item("later"));
    ASSERT_TRUE(talvora::test::waitUntil([&] { return !delegate.events.empty(); }, 10.0));
    queue->holdBegins();
    queue->holdAbandoned(); // the chord came before the answer
    EXPECT_EQ(delegate.events,
              (std::vector<std::string>{"preview|later|stay|Rewriting...", "preview|later|stay|Rewriting..."}));
    runUntilIdle();
    EXPECT_TRUE(has("insert|Later.|4242"));
}
