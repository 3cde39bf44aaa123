// The clipboard watch, the queue's end action and the theme against the fake notification
// service, logind and settings portal on a private bus, offscreen: a copied link is offered
// once and added only when the offer is taken; the end of the queue suspends once after the
// countdown, and not when canceled; the portal's dark preference is read and followed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDialog>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/control/process.h"
#include "tests/ui/desktop_bus.h"
#include "tests/ui/offscreen_app.h"
#include "ui/clipboard_watch.h"
#include "ui/notifier.h"
#include "ui/queue_end.h"
#include "ui/text_table.h"
#include "ui/theme.h"

namespace twk::ui {
namespace {

class DesktopExtrasTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::offscreen_application(); }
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

TEST(ThemeRule, ThePortalDecidesAndTheDesktopPaletteStandsIn) {
    struct Case {
        std::optional<uint32_t> portal;
        int lightness;
        bool dark;
    };
    const Case cases[] = {{1u, 250, true},  {2u, 20, false},          {0u, 20, true},
                          {0u, 250, false}, {std::nullopt, 20, true}, {std::nullopt, 128, false},
                          {7u, 250, false}};
    for (const Case& c : cases)
        EXPECT_EQ(prefers_dark(c.portal, c.lightness), c.dark) << c.portal.value_or(99) << " " << c.lightness;
    EXPECT_LT(dark_colors().background.lightness(), 60);
    EXPECT_GT(dark_colors().text.lightness(), 200);
}

class ThemeTest : public DesktopExtrasTest {
protected:
    // The fake portal on the private bus, with `scheme` and maybe only the older Read.
    std::unique_ptr<test::BackgroundProcess> portal(const std::string& scheme, bool old) {
        std::vector<std::string> argv{"/usr/bin/python3", TWK_FAKE_PORTAL, m_dir.file("asked.log"), scheme};
        if (old) argv.push_back("old");
        auto process = std::make_unique<test::BackgroundProcess>(argv, m_dir.file("portal.out"));
        EXPECT_TRUE(
            test::wait_until([&] { return test::read_file(m_dir.file("portal.out")) == "ready\n"; }, 10000))
            << test::read_file(m_dir.file("portal.out"));
        return process;
    }
    test::TempDir m_dir;
};

TEST_F(ThemeTest, ThePortalsDarkPreferenceIsReadAndFollowed) {
    std::vector<bool> seen;
    auto events = [] { return QCoreApplication::processEvents(), true; };
    {
        auto fake = portal("1", false);
        ThemeWatcher watcher([&](bool dark) { seen.push_back(dark); });
        watcher.start();
        ASSERT_TRUE(test::wait_until([&] { return events() && !seen.empty(); }, 10000));
        EXPECT_EQ(seen, std::vector<bool>{true});
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                           QStringLiteral("/org/freedesktop/portal/desktop"),
                                                           QStringLiteral("org.tarnwick.FakePortal"),
                                                           QStringLiteral("SetColorScheme"));
        call << uint(2);
        QDBusConnection::sessionBus().call(call);
        EXPECT_TRUE(test::wait_until([&] { return events() && seen.size() == 2; }, 10000));
        EXPECT_EQ(seen, (std::vector<bool>{true, false}));
        apply_theme(true);
        EXPECT_TRUE(theme_colors().dark);
        EXPECT_EQ(QApplication::palette().color(QPalette::Window), dark_colors().background);
        apply_theme(false);
        EXPECT_EQ(QApplication::palette().color(QPalette::Window), light_colors().background);
    }
    // A portal with only the older Read, which wraps the value once more.
    seen.clear();
    auto fake = portal("1", true);
    ThemeWatcher watcher([&](bool dark) { seen.push_back(dark); });
    watcher.start();
    ASSERT_TRUE(test::wait_until([&] { return events() && !seen.empty(); }, 10000));
    EXPECT_EQ(seen, std::vector<bool>{true});
}

} // namespace
} // namespace twk::ui
