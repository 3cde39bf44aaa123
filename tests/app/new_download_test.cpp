// What New works out before it adds a link: the kind of file and its remembered folder, and
// whether the link or its file is already here.
#include <gtest/gtest.h>

#include "app/duplicate_check.h"
#include "app/file_category.h"
#include "tests/support/temp_dir.h"

namespace twk::app {
namespace {

using test::write_file;

TEST(FileCategory, ByExtensionInAnyCase) {
    struct Case {
        const char* name;
        FileCategory category;
    } cases[] = {
        {"movie.MKV", FileCategory::Video},
        {"clip.mp4", FileCategory::Video},
        {"live.m3u8", FileCategory::Video},
        {"song.flac", FileCategory::Audio},
        {"backup.tar.gz", FileCategory::Archives},
        {"disc.iso", FileCategory::Archives},
        {"paper.PDF", FileCategory::Documents},
        {"notes.txt", FileCategory::Documents},
        {"setup.exe", FileCategory::Programs},
        {"tool.AppImage", FileCategory::Programs},
        {"pkg_1.0_amd64.deb", FileCategory::Programs},
        {"README", FileCategory::Other},
        {"trailing.", FileCategory::Other},
        {"data.bin", FileCategory::Other},
        {".mp4", FileCategory::Video},
        {"", FileCategory::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_category(c.name), c.category) << c.name;
}

class CategoryFolderTest : public ::testing::Test {
protected:
    test::TempDir dir;
    SettingsStore store{SettingsPaths{dir.file("config"), dir.file("data")}};
};

TEST_F(CategoryFolderTest, EachKindKeepsItsOwnFolderAndFallsBackToTheDownloadFolder) {
    const std::string downloads = "/home/u/Downloads";
    for (FileCategory kind : kFileCategories)
        EXPECT_EQ(category_folder(store, kind, downloads), downloads);

    ASSERT_TRUE(remember_category_folder(store, FileCategory::Video, "/media/films/", downloads));
    ASSERT_TRUE(remember_category_folder(store, FileCategory::Programs, "/opt/setups", downloads));
    EXPECT_EQ(category_folder(store, FileCategory::Video, downloads), "/media/films");
    EXPECT_EQ(category_folder(store, FileCategory::Programs, downloads), "/opt/setups");
    EXPECT_EQ(category_folder(store, FileCategory::Audio, downloads), downloads);
    EXPECT_EQ(store.read_string("FolderVideo", "?"), "/media/films");

    // Choosing the download folder again makes the kind follow it, also after it moves.
    ASSERT_TRUE(remember_category_folder(store, FileCategory::Video, downloads + "/", downloads));
    EXPECT_EQ(category_folder(store, FileCategory::Video, "/data/dl"), "/data/dl");
    EXPECT_EQ(category_folder(store, FileCategory::Programs, "/data/dl"), "/opt/setups");
}

TaskSnapshot task(int32_t id, TaskState state, const std::string& url, const std::string& path = {}) {
    TaskSnapshot t;
    t.id = id;
    t.state = state;
    t.url = url;
    t.path = path;
    return t;
}

TEST(SameDownloadUrl, ComparesWhatTheServerSees) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"https://example.com/a.zip", "  https://example.com/a.zip\n", true},
        {"HTTPS://Example.COM/a.zip", "https://example.com/a.zip", true},
        {"https://example.com:443/a.zip", "https://example.com/a.zip", true},
        {"https://example.com/a.zip#part", "https://example.com/a.zip", true},
        {"ftp://ann:secret@host/f", "ftp://ann:***@host/f", true}, // the list's copy
        {"ftp://ann:secret@host/f", "ftp://bob:***@host/f", false},
        {"https://example.com/A.zip", "https://example.com/a.zip", false},
        {"https://example.com/a.zip?v=2", "https://example.com/a.zip", false},
        {"http://example.com/a.zip", "https://example.com/a.zip", false},
        {"https://example.com:8443/a.zip", "https://example.com/a.zip", false},
        {"not a link", "not a link", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(same_download_url(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(FindDuplicate, TheListsTaskDecidesWhatIsOffered) {
    test::TempDir dir;
    const std::string url = "https://example.com/a.zip";
    const std::string file = dir.file("a.zip");
    write_file(file, "zip");
    using O = DuplicateOffer;
    struct Case {
        TaskState state;
        std::string path;
        std::vector<O> offers;
    } cases[] = {
        {kDone, file, {O::OpenExisting, O::DownloadAgain}},
        {kDone, dir.file("gone.zip"), {O::Resume, O::DownloadAgain}},
        {kPaused, file, {O::Resume, O::DownloadAgain}},
        {kError, file, {O::Resume, O::DownloadAgain}},
        {kQueued, file, {O::OpenExisting, O::DownloadAgain}},
        {kRunning, file, {O::OpenExisting, O::DownloadAgain}},
    };
    for (const auto& c : cases) {
        DuplicateFinding found = find_duplicate(
            url, dir.file("new.zip"), {task(1, kDone, "https://other/a.zip"), task(4, c.state, url, c.path)});
        EXPECT_EQ(found.kind, DuplicateKind::SameUrl) << c.state;
        EXPECT_EQ(found.task, 4);
        EXPECT_EQ(found.path, c.path);
        EXPECT_EQ(found.offers, c.offers) << c.state;
    }
    // A canceled task is gone from the list; the newest of several speaks.
    EXPECT_EQ(find_duplicate(url, dir.file("new.zip"), {task(4, kCanceled, url)}).kind, DuplicateKind::None);
    EXPECT_EQ(
        find_duplicate(url, dir.file("new.zip"), {task(2, kDone, url, file), task(5, kPaused, url)}).task, 5);
}

TEST(FindDuplicate, AFileAlreadyThere) {
    test::TempDir dir;
    using O = DuplicateOffer;
    const std::string url = "https://example.com/a.zip";
    EXPECT_EQ(find_duplicate(url, dir.file("a.zip"), {}).kind, DuplicateKind::None);

    write_file(dir.file("a.zip"), "someone's file");
    write_file(dir.file("a (1).zip"), "an earlier copy");
    DuplicateFinding found = find_duplicate(url, dir.file("a.zip"), {task(1, kDone, "https://other/b")});
    EXPECT_EQ(found.kind, DuplicateKind::FileExists);
    EXPECT_EQ(found.path, dir.file("a.zip"));
    EXPECT_EQ(found.offers, (std::vector<O>{O::OpenExisting, O::DownloadAgain}));
    EXPECT_EQ(found.again_path, dir.file("a (2).zip"));

    // An interrupted run's resume state beside it: it can be continued; a copy never lands on a
    // name whose resume state is there, or it would continue that run instead.
    write_file(dir.file("a.zip.twk"), "state");
    write_file(dir.file("a (2).zip.twk"), "state");
    found = find_duplicate(url, dir.file("a.zip"), {});
    EXPECT_EQ(found.offers, (std::vector<O>{O::Resume, O::DownloadAgain, O::OpenExisting}));
    EXPECT_EQ(found.again_path, dir.file("a (3).zip"));
}

TEST(PlannedPath, TheUsersNameElseTheLinks) {
    EXPECT_EQ(planned_path(" https://example.com/files/a%20b.zip?x=1 ", "", "/dl/"), "/dl/a b.zip");
    EXPECT_EQ(planned_path("https://example.com/a.zip", "mine.zip", "/dl"), "/dl/mine.zip");
    // A name cannot reach out of the folder.
    EXPECT_EQ(planned_path("https://example.com/a.zip", "../../etc/passwd", "/dl").rfind("/dl/", 0), 0u);
    EXPECT_EQ(planned_path("https://example.com/a.zip", "../../etc/passwd", "/dl").find("/../"),
              std::string::npos);
}

TEST(NextFreePath, KeepsTheExtensionAndHiddenNames) {
    test::TempDir dir;
    EXPECT_EQ(next_free_path(dir.file("archive.tar.gz")), dir.file("archive.tar (1).gz"));
    EXPECT_EQ(next_free_path(dir.file(".config")), dir.file(".config (1)"));
    EXPECT_EQ(next_free_path(dir.file("README")), dir.file("README (1)"));
}

} // namespace
} // namespace twk::app
