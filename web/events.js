// The change-log view: quota changes from the storage server's event log,
// newest first, filtered by account and by volume or shared folder, paged
// back to the first entry.

import { ApiError, getHost } from "./api.js";
import { el, showMessage, clearMessage } from "./dom.js";

const form = document.getElementById("events-form");
const accountInput = document.getElementById("events-account");
const accountList = document.getElementById("events-accounts");
const targetInput = document.getElementById("events-target");
const targetList = document.getElementById("events-targets");
const showButton = document.getElementById("events-show");
const refreshButton = document.getElementById("events-refresh");
const olderButton = document.getElementById("events-older");
const message = document.getElementById("events-message");
const count = document.getElementById("events-count");
const table = document.getElementById("events-table");

const USER_EVENT = 0x11800e0e;
const GROUP_EVENT = 0x11800e18;
const PAGE = 200;

// The filter of the entries on view, and the entries, oldest first.
let filter = { account: "", target: "" };
let entries = [];
let total = 0;
let older = false;
let loading = null;
let volumePaths = [];

export function initEventsView() {
    form.addEventListener("submit", (event) => {
        event.preventDefault();
        filter = { account: accountInput.value.trim(), target: targetParameter(targetInput.value) };
        entries = [];
        refresh();
    });
    refreshButton.addEventListener("click", () => refresh());
    olderButton.addEventListener("click", () => run(fetchOlder));
}

export function setAccountNames(names) {
    accountList.replaceChildren(...names.map((name) => el("option", { value: name })));
}

export function setVolumePaths(paths) {
    volumePaths = paths;
    fillTargets();
}

// A mount path as it is, anything else a shared folder's name.
function targetParameter(text) {
    const typed = text.trim();
    if (typed === "" || typed.startsWith("/") || typed.startsWith("share:")) {
        return typed;
    }
    return `share:${typed}`;
}

function fillTargets() {
    const shares = new Set(entries.filter((entry) => typeof entry.share === "string").map((entry) => entry.share));
    targetList.replaceChildren(...volumePaths.map((path) => el("option", { value: path })),
        ...[...shares].sort().map((name) => el("option", { value: name })));
}

// Fetches the entries after the newest one on the page, or the newest page
// when none is on it. Concurrent callers share one fetch.
export function refresh() {
    return run(fetchNew);
}

function run(work) {
    if (!loading) {
        loading = work().finally(() => {
            loading = null;
        });
    }
    return loading;
}

function path(fields) {
    const query = new URLSearchParams({ limit: String(PAGE), ...fields });
    if (filter.account) {
        query.set("account", filter.account);
    }
    if (filter.target) {
        query.set("target", filter.target);
    }
    return `/host/events?${query}`;
}

async function page(fields) {
    const data = await getHost(path(fields));
    if (!data || !Array.isArray(data.events)) {
        throw new ApiError("The server's answer holds no list of events.");
    }
    total = Number(data.total) || 0;
    return data;
}

async function fetchNew() {
    await guarded(async () => {
        if (entries.length === 0) {
            const data = await page({});
            entries = data.events;
            older = data.more === true;
            return;
        }
        const after = entries[entries.length - 1].id;
        const data = await page({ after: String(after) });
        if (data.more === true) {
            // More came than a page holds: the newest page, and older ones
            // by paging back, rather than a gap in the middle.
            entries = data.events;
            older = true;
        } else {
            entries.push(...data.events.filter((entry) => Number(entry.id) > Number(after)));
        }
    });
}

async function fetchOlder() {
    await guarded(async () => {
        if (entries.length === 0) {
            return;
        }
        const data = await page({ before: String(entries[0].id) });
        entries.unshift(...data.events.filter((entry) => Number(entry.id) < Number(entries[0].id)));
        older = data.more === true;
    });
}

async function guarded(work) {
    for (const button of [showButton, refreshButton, olderButton]) {
        button.disabled = true;
    }
    table.setAttribute("aria-busy", "true");
    try {
        await work();
        clearMessage(message);
        render();
    } catch (error) {
        showMessage(message, "error",
            error instanceof ApiError ? error.message : `Something went wrong on this page: ${error}`);
    } finally {
        for (const button of [showButton, refreshButton, olderButton]) {
            button.disabled = false;
        }
        table.setAttribute("aria-busy", "false");
    }
}

function timeElement(time) {
    const value = Number(time);
    if (!Number.isFinite(value) || value <= 0) {
        return "";
    }
    // Seconds since the epoch; milliseconds are taken as they are.
    const date = new Date(value > 1e12 ? value : value * 1000);
    return el("time", { datetime: date.toISOString() }, date.toLocaleString());
}

function kindText(eventId) {
    if (eventId === USER_EVENT) {
        return "User quota";
    }
    if (eventId === GROUP_EVENT) {
        return "Group quota";
    }
    return `Event 0x${Number(eventId).toString(16).toUpperCase()}`;
}

// As the rest of the page names it, with the log's own text beside a mount
// path where the two differ.
function targetCell(entry) {
    const text = String(entry.target ?? "");
    if (typeof entry.volume === "string") {
        return entry.volume === text ? text
            : [entry.volume, " ", el("span", { className: "hint" }, `(“${text}” in the log)`)];
    }
    if (typeof entry.share === "string") {
        return `shared folder ${entry.share}`;
    }
    return text;
}

function countText() {
    const filtered = Boolean(filter.account || filter.target);
    if (total === 0) {
        return filtered ? "No entry matches." : "";
    }
    if (entries.length < total) {
        return `Showing the newest ${entries.length} of ${total} ${filtered ? "matching " : ""}entries.`;
    }
    if (filtered) {
        return total === 1 ? "1 entry matches." : `${total} entries match.`;
    }
    return total === 1 ? "1 entry." : `${total} entries.`;
}

function render() {
    const body = el("tbody");
    if (entries.length === 0) {
        body.appendChild(el("tr", {}, el("td", { colspan: 6 },
            filter.account || filter.target ? "No recorded change matches." : "No quota change has been recorded yet.")));
    }
    const labels = ["Time", "Account", "Kind", "Volume or shared folder", "Old quota", "New quota"];
    for (let i = entries.length - 1; i >= 0; --i) {
        const entry = entries[i];
        const cells = [
            el("td", { className: "number" }, timeElement(entry.time)),
            el("th", { scope: "row" }, String(entry.account ?? "")),
            el("td", {}, kindText(entry.event_id)),
            el("td", {}, targetCell(entry)),
            el("td", { className: "number" }, String(entry.old ?? "")),
            el("td", { className: "number" }, String(entry.new ?? "")),
        ];
        cells.forEach((cell, index) => {
            cell.dataset.label = labels[index];
        });
        body.appendChild(el("tr", { dataset: { id: String(entry.id) } }, cells));
    }
    for (const old of [...table.tBodies]) {
        old.remove();
    }
    table.appendChild(body);
    table.hidden = false;
    count.textContent = countText();
    olderButton.hidden = !older;
    fillTargets();
}
