// Canonical texts of what the reader, the matcher and the streams hand out,
// for fuzz targets that compare two ways of computing the same items. Two
// texts are equal exactly when the items are: strings are length-prefixed and
// Syms resolved, so trees of two pools that numbered their strings apart
// still agree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "search/searcher.hpp"
#include "streams/iterators.hpp"
#include "treebank/conllu.hpp"
#include "treebank/tree.hpp"

namespace quorindale::fuzz {

inline void put(std::string& out, std::string_view bytes) {
  out += std::to_string(bytes.size());
  out += ':';
  out += bytes;
}

inline void put(std::string& out, uint64_t number) {
  out += std::to_string(number);
  out += ',';
}

inline std::string dump(const Tree& tree) {
  const BytestringPool& pool = tree.string_pool;
  std::string out = "tree ";
  if (tree.sentence_text) put(out, std::string_view(*tree.sentence_text));
  out += '|';
  for (const auto& [key, value] : tree.metadata) {
    put(out, std::string_view(key));
    put(out, std::string_view(value));
  }
  out += '|';
  if (tree.root_id) put(out, uint64_t{*tree.root_id});
  for (const Word& word : tree.words) {
    out += '\n';
    put(out, word.id);
    put(out, word.token_id);
    for (const Sym sym : {word.form, word.lemma, word.upos, word.xpos, word.deprel})
      put(out, pool.resolve(sym));
    put(out, uint64_t{word.head});
    for (const auto pairs : {word.feats(tree), word.misc(tree)}) {
      out += '|';
      for (const SymPair& pair : pairs) {
        put(out, pool.resolve(pair.key));
        put(out, pool.resolve(pair.value));
      }
    }
    out += '|';
    for (const uint32_t child : word.children_ids(tree))
      put(out, uint64_t{child});
  }
  return out;
}

inline std::string dump(const Match& match) {
  std::string out = "match ";
  for (size_t i = 0; i < match.positions.size(); ++i) {
    put(out, (*match.names)[i]);
    put(out, uint64_t{match.positions[i]});
  }
  return out + '\n' + dump(*match.tree);
}

inline std::string dump(const conllu::ParseError& error) {
  return "parse " + conllu::to_string(error);
}

inline std::string dump(const TreebankError& error) {
  if (const auto* parse = std::get_if<TreebankError::Parse>(&error.value)) {
    return dump(parse->error);
  }
  if (const auto* open = std::get_if<TreebankError::FileOpen>(&error.value)) {
    std::string out = "open ";
    put(out, open->path);
    return out + open->source.text();
  }
  return "io " + std::get<TreebankError::Io>(error.value).error.text();
}

inline std::string dump(const TreeItem& item) {
  if (const auto* tree = std::get_if<SharedTree>(&item)) return dump(**tree);
  return dump(std::get<TreebankError>(item));
}

inline std::string dump(const MatchItem& item) {
  if (const auto* match = std::get_if<Match>(&item)) return dump(*match);
  return dump(std::get<TreebankError>(item));
}

}  // namespace quorindale::fuzz
