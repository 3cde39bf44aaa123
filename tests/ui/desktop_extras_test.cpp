// The clipboard watch and the queue's end action against the fake notification service and
// logind on a private bus, offscreen: a copied link is offered once and added only when the
// offer is taken; the end of the queue suspends once after the countdown, and not when canceled.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDialog>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/ui/desktop_bus.h"
#include "ui/clipboard_watch.h"
#include "ui/notifier.h"
#include "ui/queue_end.h"
#include "ui/text_table.h"

namespace twk::ui {
namespace {

class DesktopExtrasTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::setenv("QT_QPA_PLATFORM", "offscreen", 1); }
    void SetUp() override {
        ASSERT_TRUE(m_bus.ok()) << "the private bus or the fake desktop services did not start";
        set_language_mode(LanguageMode::English);
    }
    void TearDown() override { set_language_mode(LanguageMode::System); }

    size_t count(const std::string& needle, size_t from) const {
        size_t n = 0;
        for (const std::string& line : m_bus.lines(from))
            n += line.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }
    // Lets queued D-Bus replies and signals arrive for a moment.
    static void settle(int64_t ms = 300) {
        test::wait_until([] { return QCoreApplication::processEvents(), false; }, ms);
    }
    static void click(uint notice, const QString& action) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.tarnwick.FakeDesktop"), QStringLiteral("Invoke"));
        call << notice << action;
        QDBusConnection::sessionBus().call(call);
    }

    int m_argc = 1;
    char m_arg0[8] = "tests";
    char* m_argv[1] = {m_arg0};
    QApplication m_app{m_argc, m_argv};
    test::DesktopBus& m_bus = test::DesktopBus::shared();
};

TEST(ClipboardLinks, OnlyAWholeDownloadLinkIsAnOfferAndItsPasswordIsNotShown) {
    EXPECT_EQ(offered_link(QStringLiteral("  https://example.test/a.iso\n")), "https://example.test/a.iso");
    EXPECT_EQ(offered_link(QStringLiteral("ftp://example.test/b")), "ftp://example.test/b");
    for (const char* text : {"", "hello", "see https://example.test/a.iso here", "file:///etc/passwd",
                             "twk:https://example.test/a", "https://a.test/1 https://a.test/2"})
        EXPECT_EQ(offered_link(QString::fromUtf8(text)), "") << text;
    EXPECT_EQ(link_for_display("https://user:secret@example.test/a?x=@"), "https://example.test/a?x=@");
    EXPECT_EQ(link_for_display("https://example.test/a@b"), "https://example.test/a@b");
}

TEST_F(DesktopExtrasTest, ACopiedLinkIsOfferedOnceAndAddedOnlyWhenTaken) {
    Notifier notifier({}, nullptr);
    std::vector<std::string> added;
    ClipboardWatch watch(
        notifier, [&](const std::string& link) { added.push_back(link); }, nullptr);
    QClipboard* clipboard = QGuiApplication::clipboard();
    const size_t from = m_bus.mark();

    clipboard->setText(QStringLiteral("https://off.test/before.iso")); // the watch is off
    settle();
    watch.set_enabled(true);
    clipboard->setText(QStringLiteral("just some words"));
    clipboard->setText(QStringLiteral(" https://me:secret@example.test/a.iso \n"));
    const std::string offer = m_bus.wait_line("notify", from);
    EXPECT_NE(offer.find(" Download?|https://example.test/a.iso|accept,Download"), std::string::npos)
        << offer;
    clipboard->setText(QStringLiteral("something else"));
    clipboard->setText(QStringLiteral("https://me:secret@example.test/a.iso")); // offered already
    settle();
    EXPECT_EQ(count("notify", from), 1u);
    EXPECT_EQ(count("secret", from) + count("before.iso", from), 0u);
    EXPECT_TRUE(added.empty()); // never on its own

    click(static_cast<uint>(std::stoul(offer.substr(7, offer.find(' ', 7) - 7))), QStringLiteral("accept"));
    EXPECT_TRUE(test::wait_until([&] { return QCoreApplication::processEvents(), !added.empty(); }, 5000));
    EXPECT_EQ(added, std::vector<std::string>{"https://me:secret@example.test/a.iso"});
}

class QueueEndTest : public DesktopExtrasTest {
protected:
    QueueEndWatcher::Hooks hooks() {
        return {[this](std::vector<TaskSnapshot>& out) {
                    out = m_tasks;
                    return true;
                },
                [this] { return m_now; }};
    }
    void running(bool busy) {
        m_tasks.assign(1, TaskSnapshot{});
        m_tasks[0].id = 1;
        m_tasks[0].state = busy ? kRunning : kDone;
    }
    std::vector<TaskSnapshot> m_tasks;
    int64_t m_now = 0;
};

TEST_F(QueueEndTest, TheQueueEndingSuspendsOnceAfterTheCountdown) {
    QWidget window;
    QueueEndWatcher watcher(hooks(), &window);
    watcher.set_action(1);
    const size_t from = m_bus.mark();
    running(true);
    watcher.poll();
    running(false);
    watcher.poll();
    ASSERT_NE(watcher.dialog(), nullptr);
    m_now = 59'000;
    watcher.poll();
    settle();
    EXPECT_EQ(count("suspend", from), 0u);
    m_now = 60'000;
    watcher.poll();
    EXPECT_EQ(watcher.dialog(), nullptr);
    EXPECT_EQ(m_bus.wait_line("suspend", from), "suspend False");
    m_now = 200'000;
    watcher.poll();
    settle();
    EXPECT_EQ(count("suspend", from), 1u);
}

TEST_F(QueueEndTest, CancelMeansNoCall) {
    QWidget window;
    QueueEndWatcher watcher(hooks(), &window);
    watcher.set_action(2);
    const size_t from = m_bus.mark();
    running(true);
    watcher.poll();
    running(false);
    watcher.poll();
    ASSERT_NE(watcher.dialog(), nullptr);
    watcher.dialog()->reject(); // the Cancel button
    EXPECT_EQ(watcher.dialog(), nullptr);
    m_now = 120'000;
    watcher.poll();
    settle();
    EXPECT_EQ(count("poweroff", from) + count("suspend", from), 0u);
}

} // namespace
} // namespace twk::ui
