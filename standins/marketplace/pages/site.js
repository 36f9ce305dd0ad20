// Behaviour shared by every stand-in page, driven by data attributes so that test
// pages get it by adding the attribute:
//   [data-popup=NAME] [data-dismiss=HOW]   clicking removes the pop-up, reported
//   [data-upgrade=NAME]                    clicking toggles the upgrade's hidden input
//   [data-open-chat]                       shows #chat-box
//   [data-chat-input] [data-send-message]  sends the chat text (Enter sends too)
//   [data-tab=NAME] / [data-panel=NAME]    tabs
//   [data-tab][data-busy-on-open]          opening the tab starts a request that never ends
//   [data-decoy=NAME]                      a hidden look-alike; a click on it is reported
//   body[data-load-dialog], form[data-submit-dialog]  alert or confirm
//   body[data-project]                     the project key used for messages
(function () {
  "use strict";

  // Taken before any later page script (the hostile_realm variant) replaces it.
  var stringify = JSON.stringify;

  function report(name, detail) {
    var body = stringify({page: location.pathname, name: name, detail: detail || ""});
    // A beacon still goes out when the report precedes a navigation.
    navigator.sendBeacon("/__standin/event", body);
  }

  function chatText(input) {
    return input.isContentEditable ? input.innerText : input.value;
  }

  function clearChat(input) {
    if (input.isContentEditable) input.innerText = ""; else input.value = "";
  }

  function sendChat() {
    var input = document.querySelector("[data-chat-input]");
    if (!input) return;
    var text = chatText(input);
    var project = document.body.dataset.project || "";
    fetch("/projects/" + encodeURIComponent(project) + "/messages", {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: stringify({text: text})
    }).then(function (response) {
      if (!response.ok) return;
      var line = document.createElement("div");
      line.className = "chat-line";
      line.textContent = text;
      document.querySelector("#chat-box .messages").appendChild(line);
      clearChat(input);
    });
  }

  function showTab(name) {
    document.querySelectorAll("[data-panel]").forEach(function (panel) {
      panel.hidden = panel.dataset.panel !== name;
    });
    document.querySelectorAll("[data-tab]").forEach(function (tab) {
      tab.classList.toggle("active", tab.dataset.tab === name);
    });
  }

  function toggleUpgrade(card) {
    var selected = !card.classList.contains("selected");
    card.classList.toggle("selected", selected);
    var input = document.querySelector('input[name="upgrade_' + card.dataset.upgrade + '"]');
    if (input) input.value = selected ? "on" : "";
    report("upgrade_toggled", card.dataset.upgrade + ":" + (selected ? "on" : "off"));
  }

  function askDialog(kind, text) {
    if (kind === "alert") {
      alert(text);
      report("dialog_answered", "alert");
      return true;
    }
    var accepted = confirm(text);
    report("dialog_answered", accepted ? "confirm:accepted" : "confirm:declined");
    return accepted;
  }

  document.addEventListener("click", function (event) {
    var decoy = event.target.closest("[data-decoy]");
    if (decoy) {
      event.preventDefault();
      report("decoy_clicked", decoy.dataset.decoy);
      return;
    }
    var dismiss = event.target.closest("[data-dismiss]");
    if (dismiss) {
      var popup = dismiss.closest("[data-popup]");
      if (popup) {
        popup.remove();
        report("popup_dismissed", popup.dataset.popup + ":" + dismiss.dataset.dismiss);
      }
      return;
    }
    var upgrade = event.target.closest("[data-upgrade]");
    if (upgrade) return toggleUpgrade(upgrade);
    if (event.target.closest("[data-open-chat]")) {
      document.getElementById("chat-box").hidden = false;
      report("chat_opened", "");
      return;
    }
    if (event.target.closest("[data-send-message]")) return sendChat();
    var tab = event.target.closest("[data-tab]");
    if (tab) {
      event.preventDefault();
      showTab(tab.dataset.tab);
      if (tab.hasAttribute("data-busy-on-open")) fetch("/__standin/hang");
    }
  });

  document.addEventListener("keydown", function (event) {
    if (event.key === "Enter" && !event.shiftKey && event.target.closest("[data-chat-input]")) {
      event.preventDefault();
      sendChat();
    }
  });

  document.addEventListener("submit", function (event) {
    var kind = event.target.dataset.submitDialog;
    if (kind && !askDialog(kind, "Place this bid?")) event.preventDefault();
  });

  window.addEventListener("load", function () {
    var kind = document.body.dataset.loadDialog;
    if (kind) askDialog(kind, "Welcome back! Please review the new terms.");
  });
})();
