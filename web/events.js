// The change-log view: quota changes from the storage server's event log.

import { ApiError, getHost } from "./api.js";
import { el, showMessage, clearMessage } from "./dom.js";

const refreshButton = document.getElementById("events-refresh");
const message = document.getElementById("events-message");
const table = document.getElementById("events-table");

const USER_EVENT = 0x11800e0e;
const GROUP_EVENT = 0x11800e18;
const PAGE = 200;
// Enough for a person to read; older entries stay in the log.
const KEPT = 1000;

// Oldest first, as the host sends them.
let entries = [];
let loading = null;

export function initEventsView() {
    refreshButton.addEventListener("click", () => refresh());
}

// Fetches the entries after the newest one on the page. Concurrent callers
// share one fetch.
export function refresh() {
    if (!loading) {
        loading = fetchNew().finally(() => {
            loading = null;
        });
    }
    return loading;
}

async function fetchNew() {
    refreshButton.disabled = true;
    table.setAttribute("aria-busy", "true");
    try {
        // A page that comes back full may have more behind it.
        for (let round = 0; round < KEPT / PAGE; ++round) {
            const after = entries.length ? entries[entries.length - 1].id : 0;
            const data = await getHost(`/host/events?after=${encodeURIComponent(after)}&limit=${PAGE}`);
            const page = data && Array.isArray(data.events) ? data.events : null;
            if (!page) {
                throw new ApiError("The server's answer holds no list of events.");
            }
            const fresh = page.filter((entry) => Number(entry.id) > Number(after));
            entries.push(...fresh);
            if (page.length < PAGE || fresh.length === 0) {
                break;
            }
        }
        entries = entries.slice(-KEPT);
        clearMessage(message);
        render();
    } catch (error) {
        showMessage(message, "error",
            error instanceof ApiError ? error.message : `Something went wrong on this page: ${error}`);
    } finally {
        refreshButton.disabled = false;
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

function targetText(target) {
    const text = String(target ?? "");
    return text.startsWith("share:") ? `shared folder ${text.slice("share:".length)}` : text;
}

function render() {
    const body = el("tbody");
    if (entries.length === 0) {
        body.appendChild(el("tr", {}, el("td", { colspan: 6 }, "No quota change has been recorded yet.")));
    }
    for (let i = entries.length - 1; i >= 0; --i) {
        const entry = entries[i];
        body.appendChild(el("tr", { dataset: { id: String(entry.id) } },
            el("td", { className: "number" }, timeElement(entry.time)),
            el("th", { scope: "row" }, String(entry.account ?? "")),
            el("td", {}, kindText(entry.event_id)),
            el("td", {}, targetText(entry.target)),
            el("td", { className: "number" }, String(entry.old ?? "")),
            el("td", { className: "number" }, String(entry.new ?? ""))));
    }
    for (const old of [...table.tBodies]) {
        old.remove();
    }
    table.appendChild(body);
    table.hidden = false;
}
