// Random cell graphs for the TON cross-checks: each graph is a list of cells, children before
// parents, the last one the root. Children are picked among earlier cells, so children are
// shared and equal cells recur. The caller seeds the generator and reports the seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ton/cell.hpp"
#include "util/hex.hpp"

namespace vorlen::test_support {

struct CellSpec {
    Bytes data;
    std::size_t bits = 0;
    std::vector<std::size_t> refs;  // positions of earlier cells
};
using CellGraph = std::vector<CellSpec>;

inline CellGraph random_cell_graph(std::mt19937_64& rng) {
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    CellGraph graph(1 + below(8));
    for (std::size_t i = 0; i < graph.size(); ++i) {
        CellSpec& spec = graph[i];
        // The edges of the bit range and small empty cells (which repeat) come often.
        switch (below(6)) {
            case 0: spec.bits = 0; break;
            case 1: spec.bits = 1023 - below(9); break;
            case 2: spec.bits = below(17); break;
            default: spec.bits = below(1024); break;
        }
        spec.data.resize((spec.bits + 7) / 8);
        for (auto& b : spec.data) b = static_cast<std::uint8_t>(rng());
        if (spec.bits % 8 != 0) spec.data.back() &= static_cast<std::uint8_t>(0xFF00u >> (spec.bits % 8));
        if (i > 0) {
            const std::size_t ref_count = below(5);
            for (std::size_t r = 0; r < ref_count; ++r) spec.refs.push_back(below(i));
        }
    }
    return graph;
}

// 1025 cells in a line: the root has depth 1024.
inline CellGraph cell_chain(std::size_t cells) {
    CellGraph graph(cells);
    for (std::size_t i = 0; i < cells; ++i) {
        graph[i].bits = 8;
        graph[i].data = {static_cast<std::uint8_t>(i)};
        if (i > 0) graph[i].refs = {i - 1};
    }
    return graph;
}

// The cells of `graph` made with Cell::create, in the same order.
inline std::vector<ton::CellRef> make_cells(const CellGraph& graph) {
    std::vector<ton::CellRef> made;
    for (const CellSpec& spec : graph) {
        std::vector<ton::CellRef> children;
        for (std::size_t r : spec.refs) children.push_back(made[r]);
        auto cell = ton::Cell::create(spec.data, spec.bits, std::move(children));
        if (!cell) throw std::runtime_error("make_cells: " + cell.error().full_text());
        made.push_back(std::move(*cell));
    }
    return made;
}

// The oracle's form of a graph: {"cells": [{"data": hex, "bits": n, "refs": [...]}, ...]}.
inline std::string cell_graph_json(const CellGraph& graph) {
    std::string out = R"({"cells":[)";
    for (std::size_t i = 0; i < graph.size(); ++i) {
        if (i > 0) out += ',';
        out += fmt::format(R"({{"data":"{}","bits":{},"refs":[{}]}})", hex_encode(graph[i].data),
                           graph[i].bits, fmt::join(graph[i].refs, ","));
    }
    return out + "]}";
}

// The graphs both oracle cross-checks send: 500 random ones, then a chain of depth 1024.
inline std::vector<CellGraph> oracle_cell_graphs(std::mt19937_64& rng) {
    std::vector<CellGraph> graphs;
    for (int i = 0; i < 500; ++i) graphs.push_back(random_cell_graph(rng));
    graphs.push_back(cell_chain(1025));
    return graphs;
}

// The oracle's list of cases for these graphs.
inline std::string cell_graphs_json(const std::vector<CellGraph>& graphs) {
    std::string cases = "[";
    for (std::size_t i = 0; i < graphs.size(); ++i) {
        if (i > 0) cases += ',';
        cases += cell_graph_json(graphs[i]);
    }
    return cases + "]";
}

}  // namespace vorlen::test_support
