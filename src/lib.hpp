// The library root: every module of the core.
#pragma once

#include "query/compiler.hpp"
#include "query/grammar.hpp"
#include "query/pattern.hpp"
#include "query/regex.hpp"
#include "search/searcher.hpp"
#include "streams/iterators.hpp"
#include "text/bytes.hpp"
#include "text/result.hpp"
#include "treebank/conllu.hpp"
#include "treebank/tree.hpp"
