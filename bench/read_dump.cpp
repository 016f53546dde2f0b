// Prints every item the reader yields for each file, one line per word, so
// that two builds of the reader can be compared byte for byte
// (bench/compare_readers.sh). Syms are printed as numbers beside their
// bytes: the order in which strings are interned must match too.
#include <cstdio>
#include <string>
#include <string_view>

#include "treebank/conllu.hpp"

namespace {

using quorindale::BytestringPool;
using quorindale::Sym;
using quorindale::SymPair;
using quorindale::Tree;
using quorindale::Word;

void put_sym(std::string& out, const BytestringPool& pool, Sym sym) {
  out += '\t';
  out += std::to_string(sym.id);
  out += '=';
  out += pool.resolve(sym);
}

void put_pairs(std::string& out, const Tree& tree, std::span<const SymPair> pairs) {
  out += "\t[";
  for (const SymPair& pair : pairs) {
    put_sym(out, tree.string_pool, pair.key);
    put_sym(out, tree.string_pool, pair.value);
  }
  out += ']';
}

std::string dump(const Tree& tree) {
  std::string out = "tree root=";
  out += tree.root_id ? std::to_string(*tree.root_id) : "none";
  out += " text=";
  out += tree.sentence_text ? "'" + std::string(*tree.sentence_text) + "'" : "none";
  out += '\n';
  for (const auto& [key, value] : tree.metadata) {
    out += " meta '";
    out += key;
    out += "' '";
    out += value;
    out += "'\n";
  }
  for (const Word& word : tree.words) {
    out += " word " + std::to_string(word.id) + ' ' + std::to_string(word.token_id);
    for (const Sym sym : {word.form, word.lemma, word.upos, word.xpos, word.deprel})
      put_sym(out, tree.string_pool, sym);
    out += "\thead=" + std::to_string(word.head);
    put_pairs(out, tree, word.feats(tree));
    put_pairs(out, tree, word.misc(tree));
    out += "\tchildren";
    for (const uint32_t child : word.children_ids(tree))
      out += ' ' + std::to_string(child);
    out += '\n';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using quorindale::conllu::TreeIterator;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::printf("file %s\n", argv[i]);
    auto reader = TreeIterator::from_file(argv[i]);
    if (!reader.ok()) {
      std::printf("open error %s\n", reader.error().text().c_str());
      continue;
    }
    while (auto item = reader->next()) {
      const std::string text =
          item->ok() ? dump(item->value()) : "error " + to_string(item->error()) + '\n';
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
  }
  return 0;
}
