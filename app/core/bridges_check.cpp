/*
 * Checks bridge settings before they are written to the bridges file, and carries the answer back
 * to the window. A click goes through start_job, whose worker runs save_bridges_text or
 * use_tor_bridges and leaves a BridgesDone in bridges_job. apply_bridges_result later takes that
 * result and turns it into messages and editor text. In both jobs the file is written last, so a
 * refusal leaves the saved settings as they were.
 */
#include "app/core/bridges_check.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "app/core/tor_start.hpp"
#include "app/core/wallet_app.hpp"
#include "app/core/tor_texts.hpp"
#include "tor/tor.hpp"

namespace vorlen::app {
namespace {

// Resolution and the check by tor; the first error.
Result<void> check_settings(const BridgeSettings& settings) {
    auto resolved = resolve_bridge_settings(settings, BridgeWording::SettingsText);
    if (!resolved) return std::unexpected(resolved.error());
    return check_bridge_lines(*resolved);
}

// Why "Save" refuses the settings of `text`, the editor's lines named by their numbers: first
// what needs no tor, then one check by tor, and more runs only to find a line tor refuses.
std::optional<std::string> save_refusal(std::string_view text, const BridgeSettings& settings) {
    // numbers[i] is the editor line that names settings.bridges[i] in a refusal; the loop and the
    // later index test stay within both lists.
    const std::vector<std::size_t> numbers = bridge_line_numbers(text);
    for (std::size_t i = 0; i < settings.bridges.size() && i < numbers.size(); ++i) {
        if (auto problem = bridge_line_problem(settings.bridges[i]))
            return bridge_line_not_saved(numbers[i], settings.bridges[i], *problem);
    }
    // Comes after the loop, so a line that cannot be a bridge line is named before the total is
    // complained about.
    if (settings.bridges.size() > kBridgeLinesLimit)
        return too_many_bridge_lines(settings.bridges.size());
    auto resolved = resolve_bridge_settings(settings, BridgeWording::SettingsText);
    if (!resolved) return bridges_not_saved(resolved.error());
    // The detailed check may tell the index of the refused line. That index counts resolved
    // bridges, so it is turned into an editor line only when resolving left the typed list
    // unchanged; otherwise the general message is given.
    auto checked = check_bridge_lines_in_detail(*resolved);
    if (checked) return std::nullopt;
    const BridgeCheckFailure& failure = checked.error();
    // Lines of the text only: "auto" brings lines of its own when none is written.
    if (failure.line_index && !settings.bridges.empty() &&
        *failure.line_index < numbers.size() && resolved->bridges == settings.bridges)
        return bridge_line_not_saved(numbers[*failure.line_index],
                                     settings.bridges[*failure.line_index], failure.reason);
    return bridges_not_saved(failure.error);
}

// `kind` travels with the result because both jobs share one slot, and apply_bridges_result has to
// tell them apart.
template <class Work>
bool start_job(WalletApp& app, BridgesWork kind, Work work) {
    return app.tor_pieces.bridges_job.spawn(app.threads, "bridges", app.repaint,
                                            [kind, work = std::move(work)] {
                                                return BridgesDone{kind, work()};
                                            });
}

}  // namespace

std::string save_bridges_text(std::string_view text, bool local_tor_in_use) {
    if (text.size() > kBridgesTextLimit) return std::string(kBridgesTooLong);
    const BridgeSettings settings = parse_bridge_settings(text);
    // Empty settings skip every check, so clearing the editor can be saved without running tor.
    if (!settings.is_empty()) {
        if (std::optional<std::string> refused = save_refusal(text, settings)) return *refused;
    }
    if (auto written = write_bridges_file(text); !written) return could_not_save(written.error());
    return bridges_saved_message(settings.is_empty(), local_tor_in_use);
}

UseBridgesInputs use_bridges_inputs_now() {
    UseBridgesInputs inputs;
    inputs.in_force = bridge_settings_in_force();
    // Without a Tor status, status_bridges stays none.
    if (const std::optional<TorStatus> status = tor_status())
        inputs.status_bridges = status->bridges;
    inputs.start_error = tor_start_error();
    return inputs;
}

UseBridgesOutcome use_tor_bridges(const UseBridgesInputs& inputs) {
    const BridgeSettings saved = read_bridges_file();
    // An answer here ends the click: "auto" is neither checked nor written, and saved_auto stays
    // false.
    if (std::optional<std::string> answer =
            use_bridges_answer(saved, inputs.in_force, inputs.status_bridges, inputs.start_error))
        return {std::move(*answer), false};
    if (auto checked = check_settings(parse_bridge_settings("auto")); !checked) {
        // The full error goes to standard error only; the panel gets the general text of
        // auto_not_found_text().
        print_tor_line(fmt::format("Tor bridges: {}\n", checked.error().full_text()));
        return {auto_not_found_text(), false};
    }
    if (auto written = write_bridges_file("auto\n"); !written)
        return {bridges_write_failed(written.error()), false};
    return {auto_saved_text(), true};
}

bool bridges_job_running(const WalletApp& app) { return app.tor_pieces.bridges_job.busy(); }

bool start_bridges_save(WalletApp& app) {
    // The text is copied when the job is started, so typing during the check does not change what
    // is checked and saved.
    return start_job(app, BridgesWork::Save, [text = app.tor_pieces.bridges_text] {
        return UseBridgesOutcome{save_bridges_text(text, local_tor_in_use()), false};
    });
}

bool start_use_bridges(WalletApp& app) {
    // Set before the spawn, so the section opens even when a running job makes this return false.
    app.tor_pieces.open_tor_section = true;
    // The inputs are gathered on the worker as the job begins, not at the click.
    return start_job(app, BridgesWork::UseBridges,
                     [] { return use_tor_bridges(use_bridges_inputs_now()); });
}

bool apply_bridges_result(WalletApp& app) {
    std::optional<BridgesDone> done = app.tor_pieces.bridges_job.take();
    if (!done) return false;
    // A "Save" result ends here: it leaves bridges_message and the editor's text alone.
    if (done->work == BridgesWork::Save) {
        app.tor_pieces.bridges_editor_message = std::move(done->outcome.text);
        return true;
    }
    // The file now holds "auto\n", so the editor is made to match it, and a message about the
    // earlier text would no longer fit.
    if (done->outcome.saved_auto) {
        app.tor_pieces.bridges_text = "auto\n";
        app.tor_pieces.bridges_editor_message.reset();
    }
    app.tor_pieces.bridges_message = std::move(done->outcome.text);
    return true;
}

}  // namespace vorlen::app
