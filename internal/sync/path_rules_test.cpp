/*
 * Table-driven tests pin down the path rules: mapping cloud paths to local paths in both path
 * styles, the cloud, local and mixed collision checks, root-segment inference and enforcement, and
 * the filters, skip rules and stale-state clean-up built on them. Each case passes an explicit
 * PathStyle, so the Windows rules are checked on any host. Small builders create entries and
 * states with just the fields a case needs, leaving the rest at their defaults. The clean-up test
 * attaches a FakeStore to an Engine so it can watch deletes and make one of them fail.
 */
#include "internal/sync/path_rules.hpp"

#include <gtest/gtest.h>

#include "internal/sync/engine_test_support.hpp"

namespace brindlecove::sync {
namespace {

using base::PathStyle;
// The style is passed as a parameter instead of taken from the host, so both rule sets run
// wherever the tests run.
constexpr PathStyle kWin = PathStyle::kWindows;
constexpr PathStyle kPosix = PathStyle::kPosix;

// A cloud entry with only its path set; IsDir and every other field keep their defaults.
RemoteEntry file(std::string path) {
  RemoteEntry e;
  e.Path = std::move(path);
  return e;
}

// Built on file so the only difference from a file entry is IsDir.
RemoteEntry folder(std::string path) {
  RemoteEntry e = file(std::move(path));
  e.IsDir = true;
  return e;
}

LocalFile lf(std::string path) {
  LocalFile f;
  f.LocalPath = std::move(path);
  return f;
}

LocalDir ld(std::string path) {
  LocalDir d;
  d.LocalPath = std::move(path);
  return d;
}

// Keeps the given order; the expected collision messages name the paths in that listing order.
std::vector<RemoteEntry> files(std::initializer_list<const char*> paths) {
  std::vector<RemoteEntry> out;
  for (auto p : paths) out.push_back(file(p));
  return out;
}

// The same relative names appear under both styles to show which refusals are Windows-only.
TEST(PathRules, LocalPathForRemote) {
  struct Case {
    PathStyle style;
    const char* root;
    const char* rel;
    const char* want;  // "" means refused
  };
  // Worked examples: "a/./c/../b.txt" is cleaned to a/b.txt before joining, while "a/.." cleans to
  // the root itself and is refused like ""; "console.txt" and "com10.txt" pass because they are
  // not device names, but "con .txt" is refused; on Windows a cloud name holding a backslash
  // ("a\\b.txt") is refused rather than read as a separator.
  const std::vector<Case> cases = {
      // Ordinary paths.
      {kPosix, "/sync", "a/b.txt", "/sync/a/b.txt"},
      {kPosix, "/sync/", "a/./c/../b.txt", "/sync/a/b.txt"},
      {kWin, "C:\\sync", "a/b.txt", "C:\\sync\\a\\b.txt"},
      {kWin, "C:\\sync", "console.txt", "C:\\sync\\console.txt"},
      {kWin, "C:\\sync", "comics/com10.txt", "C:\\sync\\comics\\com10.txt"},
      {kWin, "\\\\srv\\share\\sync", "x.txt", "\\\\srv\\share\\sync\\x.txt"},
      // The root itself and escapes, both styles.
      {kPosix, "/sync", "", ""},
      {kPosix, "/sync", ".", ""},
      {kPosix, "/sync", "/", ""},
      {kPosix, "/sync", "..", ""},
      {kPosix, "/sync", "../x", ""},
      {kPosix, "/sync", "/x", ""},
      {kPosix, "/sync", "a/../../x", ""},
      {kPosix, "/sync", "a/..", ""},
      {kWin, "C:\\sync", "..", ""},
      {kWin, "C:\\sync", "../x", ""},
      {kWin, "C:\\sync", "/x", ""},
      {kWin, "C:\\sync", "a/../../x", ""},
      {kWin, "C:\\sync", "//srv/share/x", ""},
      // Drives, UNC and backslash tricks on Windows.
      {kWin, "C:\\sync", "C:x", ""},
      {kWin, "C:\\sync", "C:/x", ""},
      {kWin, "C:\\sync", "D:\\x", ""},
      {kWin, "C:\\sync", "\\\\srv\\share\\x", ""},
      {kWin, "C:\\sync", "a\\..\\..\\x", ""},
      {kWin, "C:\\sync", "a\\b.txt", ""},
      // Alternate data streams.
      {kWin, "C:\\sync", "a:b", ""},
      {kWin, "C:\\sync", "dir/file.txt:evil", ""},
      {kWin, "C:\\sync", "file.txt::$DATA", ""},
      // Device names, with or without an extension, in any case.
      {kWin, "C:\\sync", "CON", ""},
      {kWin, "C:\\sync", "dir/nul.txt", ""},
      {kWin, "C:\\sync", "Aux", ""},
      {kWin, "C:\\sync", "prn.tar.gz", ""},
      {kWin, "C:\\sync", "com1", ""},
      {kWin, "C:\\sync", "LPT9.log", ""},
      {kWin, "C:\\sync", "con .txt", ""},
      {kWin, "C:\\sync", "COM\xC2\xB9", ""},
      {kWin, "C:\\sync", "CONOUT$", ""},
      // Names Windows would change or cannot hold.
      {kWin, "C:\\sync", "a.", ""},
      {kWin, "C:\\sync", "dir./x", ""},
      {kWin, "C:\\sync", "a ", ""},
      {kWin, "C:\\sync", "a<b", ""},
      {kWin, "C:\\sync", "a>b", ""},
      {kWin, "C:\\sync", "a\"b", ""},
      {kWin, "C:\\sync", "a|b", ""},
      {kWin, "C:\\sync", "a?b", ""},
      {kWin, "C:\\sync", "a*b", ""},
      {kWin, "C:\\sync", "a\x01" "b", ""},
      // The same names are ordinary on Linux.
      {kPosix, "/sync", "a:b", "/sync/a:b"},
      {kPosix, "/sync", "C:x", "/sync/C:x"},
      {kPosix, "/sync", "con", "/sync/con"},
      {kPosix, "/sync", "a.", "/sync/a."},
  };
  // The style and rel are streamed so a failure names its row, since many rows share a root.
  for (const auto& c : cases) {
    EXPECT_EQ(localPathForRemote(c.root, c.rel, c.style), c.want)
        << (c.style == kWin ? "windows " : "posix ") << c.rel;
  }
}

// Backslashes in the local relative path become "/", and both "" and "." map to the remote root
// "/".
TEST(PathRules, RemotePathMapping) {
  EXPECT_EQ(buildRemotePath("/Docs", "a\\b.txt"), "/Docs/a/b.txt");
  EXPECT_EQ(buildRemotePath("", "."), "/");
  EXPECT_EQ(buildRemotePath("", ""), "/");
  EXPECT_EQ(buildRemotePath("/", "a/b"), "/a/b");
  // A local name that looks like an escape stays the name it is.
  EXPECT_EQ(buildRemotePath("/Docs", "a%2F..%2Fb.txt"), "/Docs/a%2F..%2Fb.txt");

  struct DirCase {
    const char* folder;
    std::vector<std::string> segs;
    const char* want;
  };
  // The root segment is matched after trimming and ignoring case (" R " strips "/R/photos" to
  // "photos"), only as a whole first segment ("/Rx/photos" stays), and only the first non-blank
  // entry of segs counts; with no segments the folder just loses its leading "/".
  const std::vector<DirCase> dirs = {
      {"/R/photos", {"r"}, "photos"},
      {"/R", {"r"}, ""},
      {"/other/x", {"r"}, "other/x"},
      {"/R/photos", {}, "R/photos"},
      {"/R/photos", {" ", " R "}, "photos"},
      {"/", {"R"}, ""},
      {"/Rx/photos", {"R"}, "Rx/photos"},
  };
  for (const auto& c : dirs) EXPECT_EQ(remoteAPICurrentDir(c.folder, c.segs), c.want) << c.folder;

  struct RelCase {
    const char* path;
    const char* root;
    const char* want;
  };
  // Segments are compared whole, so "/Docs2/x" lies outside "/Docs" and gives "", the same as the
  // root itself; a trailing "/" on the root and an empty root meaning "/" are both accepted.
  const std::vector<RelCase> rels = {
      {"/Docs", "/Docs", ""},      {"/Docs2/x", "/Docs", ""}, {"/Docs/x", "/Docs", "x"},
      {"/Docs/x/y", "/Docs/", "x/y"}, {"/a/b", "/", "a/b"},   {"/a/b", "", "a/b"},
  };
  for (const auto& c : rels) EXPECT_EQ(remoteRelPath(c.path, c.root), c.want) << c.path;
}

// Each row expects both functions to agree: a path equal to the root, outside it, escaping through
// "..", under a blank root or on another drive gives nullopt from both.
TEST(PathRules, RemotePathForLocalPath) {
  struct Case {
    PathStyle style;
    const char* root;
    const char* path;
    std::optional<std::string> remote;
    std::optional<std::string> rel;
  };
  const std::vector<Case> cases = {
      {kPosix, "/sync", "/sync/a/b.txt", "/Docs/a/b.txt", "a/b.txt"},
      {kPosix, "/sync", "/sync", std::nullopt, std::nullopt},
      {kPosix, "/sync", "/other/x", std::nullopt, std::nullopt},
      {kPosix, "/sync", "/sync/../sync2/x", std::nullopt, std::nullopt},
      {kPosix, " ", "/sync/x", std::nullopt, std::nullopt},
      {kWin, "C:\\sync", "C:\\sync\\a\\b.txt", "/Docs/a/b.txt", "a/b.txt"},
      {kWin, "C:\\sync", "D:\\sync\\a.txt", std::nullopt, std::nullopt},
      {kWin, "C:\\sync", "C:\\other\\a.txt", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remotePathForLocalPath(c.root, "/Docs", c.path, c.style), c.remote) << c.path;
    EXPECT_EQ(stateLocalRelPath(c.root, c.path, c.style), c.rel) << c.path;
  }
  // Segments are trimmed and blank or "." segments dropped, so only "a" and "b" remain.
  EXPECT_EQ(remotePathSegments(" / a /  / b/ "), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(remotePathSegments("/./").empty());
  EXPECT_TRUE(remotePathSegments("").empty());
}

// The same pair "/A.txt" and "/a.txt" fails in both styles with a different message: Windows maps
// them to one local path, Posix still blocks them as a case-only difference. Only a prefix of the
// text is compared.
TEST(PathRules, CloudCollisions) {
  struct Case {
    PathStyle style;
    const char* root;
    std::vector<RemoteEntry> entries;
    std::string wantPrefix;  // "" means no error
  };
  // "/Dir" and "/DIR" collide even with "/dir/x.txt" listed between them; names Windows refuses to
  // map, such as "/a:b", are passed over instead of reported.
  const std::vector<Case> cases = {
      {kWin, "C:\\sync", files({"/A.txt", "/a.txt"}),
       "cloud paths \"/A.txt\" and \"/a.txt\" map to the same local path on this filesystem"},
      {kPosix, "/sync", files({"/A.txt", "/a.txt"}),
       "cloud paths \"/A.txt\" and \"/a.txt\" differ only by local path casing; sync is blocked"},
      {kWin, "C:\\sync", {folder("/Dir"), file("/dir/x.txt"), file("/DIR")},
       "cloud paths \"/Dir\" and \"/DIR\" map to the same local path"},
      {kPosix, "/sync", files({"/a.txt", "/b.txt", "/x/a.txt"}), ""},
      // Unmappable entries are passed over.
      {kWin, "C:\\sync", files({"/a:b", "/A:B"}), ""},
  };
  for (const auto& c : cases) {
    auto st = validateRemoteLocalPathCollisions(c.root, "/", c.entries, c.style);
    if (c.wantPrefix.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text().substr(0, c.wantPrefix.size()), c.wantPrefix);
    }
  }
}

// Posix style still blocks case-only differences between local paths; the message names
// "/sync/A.txt" and "/sync/a.txt", and "/sync/b.txt" between them plays no part.
TEST(PathRules, LocalCollisions) {
  std::vector<LocalFile> fs = {lf("/sync/A.txt"), lf("/sync/b.txt"), lf("/sync/a.txt")};
  auto st = validateLocalPathCollisions(fs, {}, kPosix);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "local paths \"/sync/A.txt\" and \"/sync/a.txt\" differ only by casing; sync is "
            "blocked to keep the tolmer portable across case-insensitive filesystems");
  // A folder and a file differing by case collide too.
  EXPECT_FALSE(validateLocalPathCollisions({lf("/sync/Docs")}, {ld("/sync/docs")}, kPosix).has_value());
  EXPECT_TRUE(validateLocalPathCollisions({lf("/sync/a.txt")}, {ld("/sync/b")}, kPosix).has_value());
}

// Only a different spelling with the same identity key blocks: the identical spelling is the same
// file and passes, and under Posix "Report.txt" and "report.txt" are distinct files.
TEST(PathRules, LocalAgainstCloudCaseOnlyDifference) {
  std::vector<LocalFile> local = {lf("C:\\sync\\Report.txt")};
  // dirs is passed only for Windows rows, so the third row is blocked by the local folder "Photos"
  // against a cloud file under "/photos" with no local files at all.
  std::vector<LocalDir> dirs = {ld("C:\\sync\\Photos")};
  struct Case {
    PathStyle style;
    const char* root;
    std::vector<LocalFile> files;
    std::vector<RemoteEntry> cloud;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {kWin, "C:\\sync", local, files({"/report.txt"}), true},
      {kWin, "C:\\sync", local, files({"/Report.txt"}), false},
      {kWin, "C:\\sync", {}, files({"/photos/x.jpg"}), true},
      {kPosix, "/sync", {lf("/sync/Report.txt")}, files({"/report.txt"}), false},
  };
  for (const auto& c : cases) {
    auto st = validateLocalCloudPathCollisions(c.root, "/", c.files,
                                               c.style == kWin ? dirs : std::vector<LocalDir>{},
                                               c.cloud, c.style);
    // A missing value means blocked; each row is labelled by its first cloud path.
    EXPECT_EQ(!st.has_value(), c.blocked) << c.cloud[0].Path;
  }
  // The expected text shows the local path with its backslashes escaped, each one doubled, while
  // the cloud path is printed as is.
  auto st = validateLocalCloudPathCollisions("C:\\sync", "/", local, {}, files({"/report.txt"}), kWin);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "local path \"C:\\\\sync\\\\Report.txt\" and cloud path \"/report.txt\" differ only "
            "by casing; sync is blocked to prevent corruption on case-insensitive volumes");
}

// A remote root other than "/" names its own first segment ("/Photos/2024" gives "Photos") and
// never enforces. Under "/" the segment must dominate: 5 of 7 is more than half, 4 of 8 is twice
// the runner-up 2, but 3 against 2 and 2 is neither, and a 2-2 tie gives none.
TEST(PathRules, RootSegmentInferenceAndEnforcement) {
  struct Case {
    const char* name;
    const char* root;
    std::vector<RemoteEntry> entries;
    std::string segment;
    bool enforced;
  };
  // Builds n files "/top/f0" to "/top/f(n-1)" per top segment, giving exact counts per segment.
  auto many = [](std::vector<std::pair<const char*, int>> spec) {
    std::vector<RemoteEntry> out;
    for (auto [top, n] : spec) {
      for (int i = 0; i < n; ++i) out.push_back(file(std::string("/") + top + "/f" + std::to_string(i)));
    }
    return out;
  };
  // Top-level folders alone give no segment, so the first-listed "/Archive" does not outvote the
  // files below R.
  std::vector<RemoteEntry> onlyR = {folder("/Archive"), file("/R/a"), folder("/R"), file("/R/b")};
  // Five files under S against two under R or r, yet "r" is expected: the repeated path "/r/R/x"
  // makes that key win, and the segment keeps the spelling of the first entry met for the key.
  std::vector<RemoteEntry> minorityRepeated = many({{"S", 5}});
  minorityRepeated.push_back(file("/r/R/x"));
  minorityRepeated.push_back(file("/R/y"));
  const std::vector<Case> cases = {
      {"remote root decides", "/Photos/2024", many({{"X", 3}}), "Photos", false},
      {"only below R, empty folder first", "/", onlyR, "R", true},
      {"tie gives none", "/", many({{"R", 2}, {"S", 2}}), "", false},
      {"five of seven", "/", many({{"R", 5}, {"S", 2}}), "R", true},
      {"three two two", "/", many({{"R", 3}, {"S", 2}, {"T", 2}}), "", false},
      {"twice the runner-up", "/", many({{"R", 4}, {"S", 2}, {"T", 1}, {"U", 1}}), "R", true},
      {"repeated entries win", "/", minorityRepeated, "r", true},
      {"nothing listed", "/", {}, "", false},
      {"only top-level folders", "/", {folder("/A"), folder("/B")}, "", false},
      {"case of the first listed", "/", {file("/docs/a"), file("/Docs/b")}, "docs", true},
  };
  for (const auto& c : cases) {
    std::string seg = inferRemoteUploadRootSegment(c.entries, c.root);
    EXPECT_EQ(seg, c.segment) << c.name;
    // Enforcement is checked with the inferred segment, so a row with no segment must not enforce
    // either.
    EXPECT_EQ(shouldEnforceRemoteUploadRootSegment(c.entries, c.root, seg), c.enforced) << c.name;
  }
  // One repeated path turns enforcement on even for a minority segment.
  EXPECT_TRUE(shouldEnforceRemoteUploadRootSegment(minorityRepeated, "/", "R"));
  // Enforcement needs at least two entries under the segment.
  EXPECT_FALSE(shouldEnforceRemoteUploadRootSegment(files({"/R/a"}), "/", "R"));
  // A remote root other than "/" does not enforce, even with five entries under the segment.
  EXPECT_FALSE(shouldEnforceRemoteUploadRootSegment(many({{"R", 5}}), "/Docs", "R"));
}

// Without dominance the first key reaching the top count wins ("b" over "c" at 3); with it a 3-3
// tie gives none while 4 of 6 holds more than half; an empty list gives nullopt.
TEST(PathRules, DominantSegmentKey) {
  EXPECT_EQ(dominantSegmentKey({{"a", 1}, {"b", 3}, {"c", 3}}, false), "b");
  EXPECT_EQ(dominantSegmentKey({{"a", 3}, {"b", 3}}, true), std::nullopt);
  EXPECT_EQ(dominantSegmentKey({{"a", 4}, {"b", 1}, {"c", 1}}, true), "a");
  EXPECT_EQ(dominantSegmentKey({}, false), std::nullopt);
}

// With enforcement only non-repeated entries below the segment survive, and "/R/R/x" and "/r/r"
// both count as repeated regardless of case; without it only repeated paths go. An empty segment
// keeps everything, and a remote root of "/R" acts like enforcement off.
TEST(PathRules, FilterAndSkipRules) {
  auto entries = files({"/R/a", "/R/R/x", "/S/b", "/r/r", "/"});
  auto names = [](const std::vector<RemoteEntry>& es) {
    std::vector<std::string> out;
    for (auto& e : es) out.push_back(e.Path);
    return out;
  };
  EXPECT_EQ(names(filterTolmerRootRemoteEntries(entries, "/", "R", true)),
            (std::vector<std::string>{"/R/a"}));
  EXPECT_EQ(names(filterTolmerRootRemoteEntries(entries, "/", "R", false)),
            (std::vector<std::string>{"/R/a", "/S/b", "/"}));
  EXPECT_EQ(names(filterTolmerRootRemoteEntries(entries, "/", "", true)), names(entries));
  EXPECT_EQ(names(filterTolmerRootRemoteEntries(entries, "/R", "R", true)),
            (std::vector<std::string>{"/R/a", "/S/b", "/"}));

  struct Case {
    const char* rel;
    const char* root;
    const char* seg;
    bool enforce;
    bool skipFile;
    bool skipDir;
  };
  // Files outside the segment are skipped only when enforcing, but a repeated path such as
  // "r\\R\\x.txt" is skipped even without enforcement, backslashes and case included. A top-level
  // "R" or "r" is skipped as a folder but not as a file, and "R/sub" below it is kept.
  const std::vector<Case> cases = {
      {"notes.txt", "/", "R", true, true, true},
      {"R/notes.txt", "/", "R", true, false, false},
      {"r\\R\\x.txt", "/", "R", false, true, true},
      {"notes.txt", "/", "R", false, false, false},
      {"R", "/", "R", false, false, true},
      {"r", "/", "R", true, false, true},
      {"R/sub", "/", "R", true, false, false},
      {"notes.txt", "/", "", true, false, false},
      {"notes.txt", "/R", "R", true, false, false},
      {"R", "/R", "R", true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldSkipLocalRelForTolmerRoot(c.rel, c.root, c.seg, c.enforce), c.skipFile) << c.rel;
    EXPECT_EQ(shouldSkipLocalDirRelForTolmerRoot(c.rel, c.root, c.seg, c.enforce), c.skipDir)
        << c.rel;
  }
}

// A clean state pairing a local and a cloud path; other fields stay at their defaults.
state::FileState tracked(std::string local, std::string remote) {
  state::FileState st;
  st.LocalPath = std::move(local);
  st.RemotePath = std::move(remote);
  st.Status = "clean";
  return st;
}

// A state is stale when its paths repeat the segment or, with enforcement, lie outside it; with no
// cloud path the local path decides, and a local path outside "/sync" is never stale.
TEST(PathRules, StaleRootSegmentStates) {
  struct Case {
    state::FileState st;
    bool enforce;
    bool stale;
  };
  const std::vector<Case> cases = {
      {tracked("/sync/R/R/x", "/R/R/x"), false, true},
      {tracked("/sync/notes.txt", "/notes.txt"), true, true},
      {tracked("/sync/notes.txt", "/notes.txt"), false, false},
      {tracked("/sync/R/notes.txt", "/R/notes.txt"), true, false},
      {tracked("/sync/notes.txt", ""), true, true},  // decided by the local path
      {tracked("/elsewhere/x", ""), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isStaleTolmerRootFileState("/sync", "/", "R", c.enforce, c.st, kPosix), c.stale)
        << c.st.LocalPath;
  }

  // The fake holds states keyed by local path, so the test can check which entries were deleted.
  auto store = std::make_shared<testing::FakeStore>();
  Engine e;
  e.Store = store;
  std::vector<state::FileState> states = {tracked("/sync/a", "/a"), tracked("/sync/R/b", "/R/b"),
                                          tracked("/sync/c", "/c"), tracked("/sync/R/d", "/R/d")};
  for (auto& s : states) store->states[s.LocalPath] = s;
  // With enforcement "/sync/a" and "/sync/c" lie outside R and are removed; the kept states come
  // back in input order.
  auto out = cleanupStaleTolmerRootStates(e, base::Context::Background(), "/sync", "/", "R", true,
                                          states, kPosix);
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_EQ(out.Removed, 2);
  ASSERT_EQ(out.States.size(), 2u);
  EXPECT_EQ(out.States[0].LocalPath, "/sync/R/b");
  EXPECT_EQ(out.States[1].LocalPath, "/sync/R/d");
  EXPECT_EQ(store->states.count("/sync/a"), 0u);

  // A failing delete ends the clean-up with no states, the count so far and the store's error.
  auto failing = std::make_shared<testing::FakeStore>();
  // The expected Removed of 1 shows the delete numbered 2 failing after one success.
  failing->failDeleteAt = 2;
  e.Store = failing;
  // states is taken by value, so this call again starts from all four states.
  out = cleanupStaleTolmerRootStates(e, base::Context::Background(), "/sync", "/", "R", true,
                                     states, kPosix);
  ASSERT_FALSE(out.Err.has_value());
  EXPECT_EQ(out.Err.error().Text(), "store write failed");
  EXPECT_EQ(out.Removed, 1);
  EXPECT_TRUE(out.States.empty());

  // No segment: nothing is touched.
  out = cleanupStaleTolmerRootStates(e, base::Context::Background(), "/sync", "/", "", true,
                                     states, kPosix);
  EXPECT_EQ(out.States.size(), 4u);
  EXPECT_EQ(out.Removed, 0);
}

}  // namespace
}  // namespace brindlecove::sync
