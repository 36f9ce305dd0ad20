// The stand-in's project page: details, bid form, upgrades, chat and bids tab.
#include <fmt/format.h>

#include "standins/marketplace/page_shell.hpp"
#include "standins/marketplace/pages.hpp"

namespace ostrelle::standins {
namespace {

// Renders the project page by joining HTML fragments. project_page() chooses the bid section, then
// sets it with the chat box, the bid cards and a JSON data block into one body, which page_shell()
// wraps. Switches in PageVariants change single pieces of markup, and after_bid_html() falls back
// on bid_form(), which embeds upgrades_html(). Project and bid texts go through escape_html()
// before they enter the body. The functions keep no state of their own.
std::string bid_cards(const std::vector<ShownBid>& bids) {
    std::string html;
    for (const auto& bid : bids) {
        html += fmt::format(
            R"(<div class="BidItem"><a class="Username" href="/u/{0}">{0}</a>
<span class="BidAmount">{1}</span> <span class="BidPeriod">{2}</span>
<p class="BidDescription">{3}</p>
<span class="Rating">{4}</span> <span class="ReviewCount">{5}</span></div>
)",
            escape_html(bid.username), escape_html(bid.amount), escape_html(bid.period), escape_html(bid.description),
            escape_html(bid.rating), escape_html(bid.reviews));
    }
    return html;
}

std::string chat_html(const PageVariants& variants) {
    std::string html;
    // The decoy comes before the real button and has the same label, so a search for "Chat" by
    // text alone meets it first. Only the real button is displayed and carries data-open-chat.
    if (variants.hidden_decoys) html += R"(<button type="button" style="display:none" data-decoy="chat">Chat</button>)";
    html += R"(<button type="button" class="ChatButton" data-open-chat>Chat</button>
<div id="chat-box" class="chat-box" hidden><div class="messages"></div>)";
    // Both inputs carry data-chat-input, so one lookup finds either. A contenteditable div has no
    // value property, unlike the textarea, so its text must be read from its content.
    html += variants.chat_contenteditable
                ? R"(<div class="chat-input"><div contenteditable="true" class="chat-editor" data-chat-input></div></div>)"
                : R"(<div class="chat-input"><textarea placeholder="Type a message..." data-chat-input></textarea></div>)";
    if (!variants.no_send_button)
        html += R"(<button type="button" class="send-button" data-send-message>Send</button>)";
    // Closes chat-box, which was left open above so that the input and the optional send button
    // land inside it.
    return html + "</div>";
}

std::string upgrades_html(const PageVariants& variants) {
    // no_upgrade wins over upgrade_preselected: with both set, the SPONSORED item is left out and
    // its hidden field starts empty, so the form does not begin with an upgrade that the page
    // never shows.
    const bool sponsored = variants.upgrade_preselected && !variants.no_upgrade;
    std::string html = R"(<div class="upgrades"><h3>Optional upgrades</h3>)";
    if (!variants.no_upgrade) {
        html += fmt::format(R"(<div class="BitsListItem{}" data-upgrade="sponsored"><div class="BitsListItemHeader">SPONSORED</div>
<p>Appear at the top of the bid list. $9.00 USD</p></div>)",
                            sponsored ? " selected" : "");
    }
    // The hidden fields are written even when the SPONSORED item is not. handle_project() takes a
    // bid as sponsored only if upgrade_sponsored is exactly "on", so this value has to agree with
    // the "selected" class above.
    html += fmt::format(R"(<div class="BitsListItem" data-upgrade="highlight"><div class="BitsListItemHeader">HIGHLIGHT</div>
<p>Make your bid stand out. $3.00 USD</p></div>
<input type="hidden" name="upgrade_sponsored" value="{}"><input type="hidden" name="upgrade_highlight" value=""></div>)",
                        sponsored ? "on" : "");
    return html;
}

std::string bid_form(const std::string& key, const PageVariants& variants) {
    std::string html;
    // The decoy form stands before the real one and repeats the names bidAmount and
    // bidDescription, so a lookup by name alone meets the hidden fields first. It is closed before
    // the real form opens because HTML forms cannot be nested.
    if (variants.hidden_decoys) {
        html += R"(<form hidden class="decoy-form"><input name="bidAmount" data-decoy="amount">
<textarea name="bidDescription"></textarea><button type="submit" data-decoy="submit">Place Bid</button></form>)";
    }
    const auto dialog =
        variants.submit_dialog.empty() ? std::string() : fmt::format(R"( data-submit-dialog="{}")", variants.submit_dialog);
    // handle_project() reads the posted fields by these input names; one renamed only here would
    // arrive there as an empty value. The dialog attribute is absent, not empty, when no
    // submit_dialog is set.
    html += fmt::format(R"(<form class="bid-form" method="post" action="/projects/{}/bid"{}>
<h2>Place a bid on this project</h2>
<label>Bid amount (USD) <input type="text" inputmode="decimal" name="bidAmount" id="bidAmount"></label>
<label>This project will be delivered in (days) <input type="text" inputmode="numeric" name="bidPeriod" id="bidPeriod"></label>
<label>Describe your proposal <textarea name="bidDescription" id="bidDescription"
 placeholder="What makes you the best candidate for this project?"></textarea></label>
<label>Milestone <input type="text" name="milestone" id="milestone" placeholder="Milestone description"></label>
{}
<button type="submit" class="btn btn-primary">Place Bid</button>
</form>)",
                        escape_html(key), dialog, upgrades_html(variants));
    return html;
}

// How the bid section looks once a bid was sent.
std::string after_bid_html(const std::string& key, const PageVariants& variants) {
    const auto& shown = variants.after_bid;
    if (shown == "bid_placed")
        return R"(<div class="bid-status"><p>Bid placed</p><p>The client can see your proposal now.</p></div>)";
    if (shown == "your_bid") return R"(<div class="bid-status"><p>Your bid has been placed</p></div>)";
    if (shown == "form_gone") return R"(<div class="bid-status"><p>Proposal sent.</p></div>)";
    if (shown == "edit_controls")
        return R"(<div class="your-bid"><button type="button">Edit Bid</button> <button type="button">Retract Bid</button></div>)";
    if (shown == "error")
        return R"(<div class="error-message">Your bid is below the minimum budget of this project.</div>)" +
               bid_form(key, variants);
    // Any value not matched above, the empty one included, shows the plain form, as if no bid had
    // been sent.
    return bid_form(key, variants);
}

std::string page_data(const ProjectConfig& project, const PageVariants& variants) {
    std::string data = fmt::format(R"("project_id": {})", project.id);
    // Without an owner, or with no_owner_id set, the owner_id key is missing altogether rather
    // than null, so a reader of this block must test for its presence.
    if (project.owner_id && !variants.no_owner_id) data += fmt::format(R"(, "owner_id": {})", *project.owner_id);
    // In the format string a doubled brace prints one brace and the inner pair takes data. Id 42
    // with owner 500042 gives {"project_id": 42, "owner_id": 500042}.
    return fmt::format(R"(<script type="application/json" id="project-data">{{{}}}</script>)", data);
}

}  // namespace

std::string project_page(const ProjectConfig& project, const std::string& key, bool after_bid,
                         const PageVariants& variants) {
    std::string bid_section;
    // no_bid_form wins over after_bid: the section stays empty even when the address says that a
    // bid was sent.
    if (!variants.no_bid_form) bid_section = after_bid ? after_bid_html(key, variants) : bid_form(key, variants);
    const auto body = fmt::format(R"(<h1>{}</h1>
<nav class="TabsContainer"><a href="#details" data-tab="details" class="active">Details</a>
<a href="#bids" data-tab="bids"{}>Bids ({})</a></nav>
<section data-panel="details">
<p class="project-description">{}</p>
<div class="client"><p>About the client: <a href="/u/{}">{}</a></p>
{}</div>
{}
</section>
<section data-panel="bids" hidden><div class="BidList">
{}</div></section>
{})",
                                  escape_html(project.title), variants.bids_tab_busy ? " data-busy-on-open" : "",
                                  project.bids.size(), escape_html(project.description),
                                  escape_html(project.owner_name), escape_html(project.owner_name), chat_html(variants),
                                  bid_section, bid_cards(project.bids), page_data(project, variants));
    return page_shell(project.title, body, variants, key);
}

}  // namespace ostrelle::standins
