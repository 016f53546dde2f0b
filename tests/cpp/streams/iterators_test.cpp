// Treebank streams end to end: real CoNLL-U text and files through the reader
// and the matcher. The scheduling itself is covered with fakes in
// producers_test.cpp.
#include "streams/iterators.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "pool_threads.hpp"
#include "query/compiler.hpp"
#include "streams/worker_pool.hpp"

namespace quorindale {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A one-word sentence whose text and form are `text`.
std::string sentence(const std::string& text) {
  return "# text = " + text + "\n1\t" + text + "\t" + text + "\tNOUN\t_\t_\t0\troot\t_\t_\n\n";
}

// A two-word sentence "<verb> <noun>" in which the noun is the verb's object.
std::string verb_object(const std::string& verb, const std::string& noun) {
  return "# text = " + verb + " " + noun + "\n1\t" + verb + "\t" + verb +
         "\tVERB\t_\t_\t0\troot\t_\t_\n2\t" + noun + "\t" + noun + "\tNOUN\t_\t_\t1\tobj\t_\t_\n\n";
}

std::string sentence_of(const Tree& tree) {
  return tree.sentence_text ? std::string(*tree.sentence_text) : "?";
}

// A compact picture of one item.
std::string describe(const TreeItem& item) {
  if (const auto* tree = std::get_if<SharedTree>(&item)) return "tree:" + sentence_of(**tree);
  const TreebankError& error = std::get<TreebankError>(item);
  if (const auto* open = std::get_if<TreebankError::FileOpen>(error.value.get())) {
    return "open:" + open->path + ":" + std::to_string(open->source.code);
  }
  if (const auto* parse = std::get_if<TreebankError::Parse>(error.value.get())) {
    return parse->error.kind == conllu::ParseError::Kind::IoError
               ? "io-in-file"
               : "line:" + std::to_string(parse->error.line_num);
  }
  return "io:" + std::get<TreebankError::Io>(*error.value).error.message;
}

std::string describe(const MatchItem& item) {
  if (const auto* error = std::get_if<TreebankError>(&item)) return describe(TreeItem(*error));
  const Match& match = std::get<Match>(item);
  std::string out = "match:" + sentence_of(*match.tree());
  for (size_t i = 0; i < match.names().size(); ++i) {
    out += " " + match.names()[i] + "=" + std::to_string(match.positions()[i]);
  }
  return out;
}

template <class Stream>
std::vector<std::string> drain(Stream& stream) {
  std::vector<std::string> items;
  while (auto item = stream.next())
    items.push_back(describe(*item));
  EXPECT_FALSE(stream.next().has_value()) << "the end must stay the end";
  return items;
}

std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quorindale-streams-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string path = (path_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string write_gzip(const std::string& name, const std::string& text) const {
    const std::string path = (path_ / name).string();
    gzFile file = gzopen(path.c_str(), "wb");
    gzwrite(file, text.data(), static_cast<unsigned>(text.size()));
    gzclose(file);
    return path;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A pattern with one variable V whose upos is "VERB", and an OPTIONAL object.
Pattern verb_pattern() {
  BasePattern match = BasePattern::with_constraints(
      {PatternVar{"V", Constraint::UPOS(ConstraintValue::Literal("VERB"))}}, {});
  BasePattern object = BasePattern::with_constraints(
      {PatternVar{"V", Constraint::Any()}, PatternVar{"O", Constraint::Any()}},
      {EdgeConstraint{"V", "O", RelationType::Child, LiteralText{"obj"}, false}});
  return make_pattern(std::move(match), {}, {std::move(object)});
}

TreeStream trees(Treebank treebank, bool ordered) {
  return *std::move(treebank).tree_iter(ordered);
}

Treebank files(std::vector<std::string> paths) {
  return Treebank{TreeSource{TreeSource::Kind::Files, {}, std::move(paths)}};
}

TEST(Treebank, FactoriesStoreTheSourceAndDoNoIo) {
  const Treebank text = Treebank::from_string("not conllu at all");
  EXPECT_EQ(text.source.kind, TreeSource::Kind::String);
  EXPECT_EQ(text.source.text.view(), "not conllu at all");
  const Treebank path = Treebank::from_path("no/such/file.conllu");
  EXPECT_EQ(path.source.kind, TreeSource::Kind::Files);
  EXPECT_EQ(path.source.paths, std::vector<std::string>{"no/such/file.conllu"});
  Treebank copy = path.clone();
  copy.source.paths.push_back("other");
  EXPECT_EQ(path.source.paths.size(), 1u);
  // Every stream of a text treebank reads one copy of the text.
  EXPECT_EQ(text.clone().source.text.view().data(), text.source.text.view().data());
}

TEST(Treebank, TextStreamsInDocumentOrderInBothModes) {
  const std::string text = sentence("one") + "# only a comment\n1\tbroken\n\n" + sentence("two");
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered);
    auto stream = trees(Treebank::from_string(text), ordered);
    EXPECT_EQ(drain(stream), (std::vector<std::string>{"tree:one", "line:5", "tree:two"}));
  }
  for (const char* empty : {"", "# just = a comment\n\n"}) {
    auto stream = trees(Treebank::from_string(empty), true);
    EXPECT_TRUE(drain(stream).empty()) << empty;
  }
}

TEST(Treebank, FileItemsAtTheirPlacesAndErrorsNeverEndTheStream) {
  TempDir dir;
  const std::string a = dir.write("a.conllu", sentence("a1") + sentence("a2"));
  const std::string c = dir.write("c.conllu", sentence("c1") + "1\tbroken\n\n" + sentence("c2"));
  const std::string empty = dir.write("empty.conllu", "");
  const std::string gz = dir.write_gzip("g.conllu.gz", sentence("g1") + sentence("g2"));
  // Damaged gzip: the compressed data of a long text with bytes flipped in the
  // middle, the same cut short, and a gzip magic followed by a bad header.
  std::string long_text;
  for (int i = 0; i < 2000; ++i)
    long_text += sentence("z" + std::to_string(i));
  std::string compressed = read_bytes(dir.write_gzip("long.gz", long_text));
  const std::string truncated =
      dir.write("truncated.gz", compressed.substr(0, compressed.size() / 2));
  for (size_t i = compressed.size() / 2; i < compressed.size() / 2 + 64; ++i)
    compressed[i] ^= 0x5a;
  const std::string corrupt = dir.write("corrupt.gz", compressed);
  const std::string bad_header = dir.write("bad-header.gz", std::string("\x1f\x8b\x01\x00junk", 8));
  const std::string missing = (dir.path() / "missing.conllu").string();
  const std::string directory = dir.path().string();

  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> expected;
  };
  const std::string open_missing = "open:" + missing + ":" + std::to_string(ENOENT);
  const std::string open_directory = "open:" + directory + ":" + std::to_string(EISDIR);
  const Case cases[] = {
      {"missing file between two",
       {a, missing, c},
       {"tree:a1", "tree:a2", open_missing, "tree:c1", "line:4", "tree:c2"}},
      {"directory", {directory, a}, {open_directory, "tree:a1", "tree:a2"}},
      {"empty file and gzip", {empty, gz, empty}, {"tree:g1", "tree:g2"}},
      {"bad gzip header opens and fails while reading",
       {bad_header, a},
       {"io-in-file", "tree:a1", "tree:a2"}},
      {"same path listed many times",
       {a, a, a, missing, missing},
       {"tree:a1", "tree:a2", "tree:a1", "tree:a2", "tree:a1", "tree:a2", open_missing,
        open_missing}},
      {"no files", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ordered = trees(files(c.paths), true);
    EXPECT_EQ(drain(ordered), c.expected);
    auto unordered = trees(files(c.paths), false);
    EXPECT_EQ(sorted(drain(unordered)), sorted(c.expected));
  }

  // Damaged gzip data: the trees before the damage, then exactly one reader
  // I/O error, then the next file.
  for (const std::string& damaged : {corrupt, truncated}) {
    SCOPED_TRACE(damaged);
    auto stream = trees(files({damaged, a}), true);
    std::vector<std::string> items = drain(stream);
    ASSERT_GE(items.size(), 3u);
    EXPECT_EQ(std::count(items.begin(), items.end(), "io-in-file"), 1);
    EXPECT_EQ(std::vector<std::string>(items.end() - 3, items.end()),
              (std::vector<std::string>{"io-in-file", "tree:a1", "tree:a2"}));
    for (size_t i = 0; i + 3 < items.size(); ++i) {
      EXPECT_EQ(items[i], "tree:z" + std::to_string(i));
    }
  }
}

TEST(Treebank, FilterAndMatchStreams) {
  TempDir dir;
  const std::string a =
      dir.write("a.conllu", sentence("n1") + verb_object("eat", "soup") + sentence("n2"));
  const std::string b = dir.write("b.conllu", "1\tbroken\n\n" + verb_object("see", "sea"));
  const std::string text = read_bytes(a) + read_bytes(b);
  // The broken line is line 11 of the text (and line 1 of its file).
  const std::vector<std::string> expected_trees = {"tree:eat soup", "line:11", "tree:see sea"};
  const std::vector<std::string> expected_matches = {"match:eat soup V=0 O=1", "line:11",
                                                     "match:see sea V=0 O=1"};
  const std::string missing = (dir.path() / "missing").string();
  const std::string open_missing = "open:" + missing + ":" + std::to_string(ENOENT);

  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered);
    auto filtered = *Treebank::from_string(text).filter(verb_pattern(), ordered);
    EXPECT_EQ(drain(filtered), expected_trees);
    auto matches = *Treebank::from_string(text).match_iter(verb_pattern(), ordered);
    EXPECT_EQ(drain(matches), expected_matches);
  }
  auto filtered = *files({a, missing, b}).filter(verb_pattern(), true);
  EXPECT_EQ(drain(filtered),
            (std::vector<std::string>{"tree:eat soup", open_missing, "line:1", "tree:see sea"}));
  auto matches = *files({a, missing, b}).match_iter(verb_pattern(), false);
  EXPECT_EQ(sorted(drain(matches)),
            sorted({"match:eat soup V=0 O=1", open_missing, "line:1", "match:see sea V=0 O=1"}));
}

TEST(MatchStream, FromMatchesHandsOutAFinishedListWithoutWaiting) {
  auto reader =
      conllu::TreeIterator::from_string(verb_object("eat", "soup") + verb_object("see", "sea"));
  std::vector<Match> matches = search_tree(std::move(*reader.next()).value(), verb_pattern());
  ASSERT_EQ(matches.size(), 1u);
  std::vector<Match> second = search_tree(std::move(*reader.next()).value(), verb_pattern());
  ASSERT_EQ(second.size(), 1u);
  matches.insert(matches.begin(), second.front());
  MatchStream stream = MatchStream::from_matches(std::move(matches));
  EXPECT_EQ(drain(stream),
            (std::vector<std::string>{"match:see sea V=0 O=1", "match:eat soup V=0 O=1"}));
  MatchStream empty = MatchStream::from_matches({});
  EXPECT_FALSE(empty.next().has_value());
}

size_t open_descriptors() {
  size_t count = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (readdir(fds) != nullptr)
    ++count;
  closedir(fds);
  return count;
}

TEST(Treebank, TenThousandFilesOpenABoundedNumberAtOnce) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 10000; ++i) {
    paths.push_back(dir.write(std::to_string(i) + ".conllu", sentence("s" + std::to_string(i))));
  }
  const size_t threads = worker_pool().threads;
  const size_t before = open_descriptors();
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered);
    auto stream = trees(files(paths), ordered);
    ASSERT_TRUE(stream.next().has_value());
    // The consumer pauses: the stream fills its channel and parks. Sample the
    // descriptors meanwhile; each file in flight holds one.
    size_t most = 0;
    for (int i = 0; i < 100; ++i) {
      most = std::max(most, open_descriptors());
      std::this_thread::sleep_for(2ms);
    }
    // Ordered: the chunk size (2 for trees) or one file per pool thread,
    // whichever is more; unordered: one file per pool thread.
    EXPECT_LE(most, before + (ordered ? std::max<size_t>(2, threads) : threads) + 1);
    size_t count = 1;
    while (auto item = stream.next()) {
      ASSERT_TRUE(std::holds_alternative<SharedTree>(*item));
      ++count;
    }
    EXPECT_EQ(count, paths.size());
  }
  // Dropped early, on another thread: every file is closed again.
  auto stream = trees(files(paths), false);
  ASSERT_TRUE(stream.next().has_value());
  std::thread([stream = std::move(stream)]() mutable { auto dropped = std::move(stream); }).join();
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }));
}

size_t running_threads() {
  size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (const dirent* entry = readdir(tasks))
    count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// Searches that never end on their own (14 free variables on 30-word
// sentences, every solution rejected), over plain and gzip files: once
// dropped, each stops inside a tree's search, its producer and the gzip
// read-ahead threads of its readers end, and its files are closed.
TEST(TreebankConcurrent, DroppedEndlessSearchEndsItsThreadsAndClosesItsFiles) {
  std::string long_sentence;
  for (int i = 1; i <= 30; ++i) {
    long_sentence +=
        std::to_string(i) + "\tw\tw\tX\t_\t_\t" + (i == 1 ? "0" : "1") + "\tdep\t_\t_\n";
  }
  long_sentence += "\n";
  std::string plain_text;
  for (int i = 0; i < 3; ++i)
    plain_text += long_sentence;
  // Far more than the source decodes ahead, so that its thread is still
  // waiting to decode more when the stream is dropped.
  std::string gzip_text;
  for (int i = 0; i < 10000; ++i)
    gzip_text += long_sentence;
  TempDir dir;
  std::vector<std::string> paths;
  for (unsigned i = 0; i < worker_pool().threads + 2; ++i) {
    const std::string name = std::to_string(i) + ".conllu";
    paths.push_back(i % 2 == 0 ? dir.write(name, plain_text) : dir.write_gzip(name, gzip_text));
  }
  std::string query = "MATCH {";
  for (int i = 0; i < 14; ++i)
    query += " V" + std::to_string(i) + " [];";
  query += " } EXCEPT { V0 []; }";
  const Pattern pattern = *query::compile_query(query);

  // Every thread of the pool started, so that only the stream's own come and go.
  run_together(worker_pool(), worker_pool().threads);
  const size_t descriptors = open_descriptors();
  const size_t threads = running_threads();
  for (const bool ordered : {true, false}) {
    for (const bool filter : {true, false}) {
      SCOPED_TRACE(std::string(ordered ? "ordered " : "unordered ") +
                   (filter ? "filter" : "search"));
      {
        std::optional<TreeStream> trees;
        std::optional<MatchStream> matches;
        if (filter) {
          trees.emplace(*files(paths).filter(pattern, ordered));
        } else {
          matches.emplace(*files(paths).match_iter(pattern, ordered));
        }
        // Dropped once it is searching several files.
        ASSERT_TRUE(eventually([&] { return open_descriptors() > descriptors + 1; }));
      }
      EXPECT_TRUE(eventually([&] {
        return open_descriptors() <= descriptors && running_threads() <= threads;
      })) << open_descriptors() - descriptors
          << " files and " << running_threads() - threads << " threads left";
    }
  }
}

// A process forked after the pool started has none of the pool's threads: its
// streams must still run every file to the end instead of waiting forever.
TEST(Treebank, StreamsRunInAChildForkedAfterThePoolStarted) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    paths.push_back(
        dir.write(std::to_string(i) + ".conllu", verb_object("see", "n" + std::to_string(i))));
  }
  auto warm = trees(files(paths), false);
  while (warm.next()) {
  }
  const Pattern pattern = *query::compile_query("MATCH { V []; N []; V -[obj]-> N; }");
  expect_child_succeeds([&] {
    size_t unordered = 0;
    for (auto stream = trees(files(paths), false); stream.next();)
      ++unordered;
    size_t ordered = 0;
    auto matches = files(paths).match_iter(pattern, true);
    for (auto& stream = matches.value(); stream.next();)
      ++ordered;
    return unordered == paths.size() && ordered == paths.size() ? 0 : 1;
  });
}

// The real treebanks, as the manifest lists them.
struct UdFile {
  std::string path;
  uint64_t sentences = 0;
  bool clean = false;  // no empty nodes and no enhanced dependencies
};

std::vector<UdFile> ud_files() {
  std::vector<UdFile> result;
  const std::string root = QUORINDALE_UD_DATA;
  std::ifstream manifest(root + "/MANIFEST.tsv");
  std::string line;
  std::getline(manifest, line);
  while (std::getline(manifest, line)) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');)
      fields.push_back(field);
    if (fields.size() < 7) continue;
    result.push_back(
        {root + "/" + fields[0], std::stoull(fields[2]), fields[5] == "0" && fields[6] == "0"});
  }
  return result;
}

TEST(TreebankConcurrent, RealTreebanksGiveEveryTreeInEveryMode) {
  std::vector<UdFile> all = ud_files();
  if (all.empty()) GTEST_SKIP() << "no real treebanks at " << QUORINDALE_UD_DATA;
  std::vector<std::string> paths;
  uint64_t sentences = 0;
  for (const UdFile& file : all) {
    if (!file.clean) continue;
    paths.push_back(file.path);
    sentences += file.sentences;
  }
  // The reference: each file read on its own, in list order.
  std::vector<std::string> expected;
  uint64_t expected_matches = 0;
  const Pattern pattern = verb_pattern();
  for (const std::string& path : paths) {
    auto reader = conllu::TreeIterator::from_file(path);
    ASSERT_TRUE(reader.ok()) << path;
    while (auto result = reader->next()) {
      ASSERT_TRUE(result->ok()) << path;
      expected.push_back("tree:" + sentence_of(result->value()));
      expected_matches += search_tree(std::move(*result).value(), pattern).size();
    }
  }
  ASSERT_EQ(expected.size(), sentences);

  auto ordered = trees(files(paths), true);
  EXPECT_EQ(drain(ordered), expected);
  auto unordered = trees(files(paths), false);
  EXPECT_EQ(sorted(drain(unordered)), sorted(expected));
  for (const bool in_order : {true, false}) {
    auto matches = *files(paths).match_iter(verb_pattern(), in_order);
    uint64_t count = 0;
    while (auto item = matches.next()) {
      ASSERT_TRUE(std::holds_alternative<Match>(*item));
      ++count;
    }
    EXPECT_EQ(count, expected_matches) << in_order;
  }
}

}  // namespace
}  // namespace quorindale
