// The group constraint view: the limit that several groups together put on
// each volume and shared folder ("inspect").

import { ApiError, callQuota } from "./api.js";
import { el, showMessage, clearMessage } from "./dom.js";
import { formatQuota } from "./units.js";
import { stateBadge, unknownFigure, volumeState } from "./wording.js";

const form = document.getElementById("groups-form");
const choices = document.getElementById("group-choices");
const noChoices = document.getElementById("group-choices-empty");
const extra = document.getElementById("group-extra");
const showButton = document.getElementById("groups-show");
const message = document.getElementById("groups-message");
const table = document.getElementById("limits-table");
const caption = document.getElementById("limits-caption");

let known = [];
let volumeStates = new Map();

export function initGroupsView() {
    form.addEventListener("submit", (event) => {
        event.preventDefault();
        show();
    });
}

export function setGroupNames(groups) {
    known = groups;
    for (const old of choices.querySelectorAll("label")) {
        old.remove();
    }
    noChoices.hidden = groups.length > 0;
    choices.append(...groups.map((name) =>
        el("label", {}, el("input", { type: "checkbox", name: "group", value: name }), ` ${name}`)));
}

export function setVolumeStates(states) {
    volumeStates = states;
}

function chosenGroups() {
    const names = [...choices.querySelectorAll("input[name=group]:checked")].map((box) => box.value);
    for (const typed of extra.value.split(",")) {
        const name = typed.trim();
        if (name !== "" && !names.includes(name)) {
            names.push(name);
        }
    }
    return names;
}

async function show() {
    const groups = chosenGroups();
    if (groups.length === 0) {
        showMessage(message, "error", "Choose at least one group, or type its name.");
        return;
    }
    showButton.disabled = true;
    table.setAttribute("aria-busy", "true");
    clearMessage(message);
    try {
        const data = await callQuota("inspect", { groups, support_share_quota: true });
        const list = data && data.quota;
        if (!Array.isArray(list)) {
            throw new ApiError("The server's answer holds no list of limits.");
        }
        render(groups, list);
        // The server skips names that are no group; say so rather than
        // letting a typo pass for a group without limits.
        const unknown = known.length ? groups.filter((name) => !known.includes(name)) : [];
        if (unknown.length) {
            showMessage(message, "warning",
                `Not a known group, left out of the limits: ${unknown.map((name) => `“${name}”`).join(", ")}.`);
        }
    } catch (error) {
        table.hidden = true;
        showMessage(message, "error",
            error instanceof ApiError ? error.message : `Something went wrong on this page: ${error}`);
    } finally {
        showButton.disabled = false;
        table.setAttribute("aria-busy", "false");
    }
}

function stateOf(volume) {
    return stateBadge(volumeState(volumeStates.get(volume)));
}

function render(groups, list) {
    caption.textContent = `Limits of ${groups.map((name) => `“${name}”`).join(", ")} together`;
    const bodies = [];
    for (const entry of list) {
        const volume = String(entry.volume ?? "");
        if (entry.support_share_quota === true && Array.isArray(entry.shares)) {
            const body = el("tbody", {},
                el("tr", { className: "volume-group" },
                    el("th", { scope: "rowgroup", colspan: 4 }, volume, " ",
                        el("span", { className: "hint" },
                            entry.shares.length ? "(limits per shared folder)" : "(no shared folders)"),
                        " ", stateOf(volume))));
            for (const share of entry.shares) {
                body.appendChild(el("tr", { className: "share", dataset: { key: `share:${share.name}` } },
                    el("th", { scope: "row" }, String(share.name ?? "")),
                    el("td", {}, String(share.description ?? "")),
                    el("td", { className: "number" }, formatQuota(Number(share.group_limit) || 0)),
                    el("td", {})));
            }
            bodies.push(body);
        } else {
            const unmounted = volumeStates.get(volume)?.mounted === false;
            bodies.push(el("tbody", {},
                el("tr", { className: unmounted ? "volume unmounted" : "volume", dataset: { key: `volume:${volume}` } },
                    el("th", { scope: "row" }, volume),
                    el("td", {}, ""),
                    el("td", { className: "number" }, unmounted ? unknownFigure() : formatQuota(Number(entry.group_limit) || 0)),
                    el("td", {}, stateOf(volume)))));
        }
    }
    for (const old of [...table.tBodies]) {
        old.remove();
    }
    table.append(...bodies);
    if (list.length === 0) {
        table.appendChild(el("tbody", {}, el("tr", {}, el("td", { colspan: 4 }, "No volume reports a limit."))));
    }
    table.hidden = false;
}
