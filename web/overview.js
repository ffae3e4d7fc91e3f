// The overview: every account's quotas and usage from the host's report,
// filtered, sorted and paged by the host; several accounts can be chosen and
// given one quota on one volume or shared folder, one "set" per account.

import { ApiError, callQuota, getHost } from "./api.js";
import { el, showMessage, clearMessage } from "./dom.js";
import { formatQuota, formatSize, parseQuota } from "./units.js";
import { stateBadge, unknownFigure } from "./wording.js";

const form = document.getElementById("overview-form");
const volumeSelect = document.getElementById("overview-volume");
const filterSelect = document.getElementById("overview-filter");
const sortSelect = document.getElementById("overview-sort");
const message = document.getElementById("overview-message");
const result = document.getElementById("overview-result");
const summary = document.getElementById("overview-summary");
const table = document.getElementById("overview-table");
const caption = document.getElementById("overview-caption");
const previousButton = document.getElementById("overview-previous");
const nextButton = document.getElementById("overview-next");
const pageText = document.getElementById("overview-page");
const csvButton = document.getElementById("overview-csv");
const bulkForm = document.getElementById("bulk-form");
const bulkCount = document.getElementById("bulk-count");
const bulkSelectAll = document.getElementById("bulk-select-all");
const bulkClear = document.getElementById("bulk-clear");
const bulkTarget = document.getElementById("bulk-target");
const bulkQuota = document.getElementById("bulk-quota");
const bulkError = document.getElementById("bulk-quota-error");
const bulkApply = document.getElementById("bulk-apply");
const bulkMessage = document.getElementById("bulk-message");

const PAGE_SIZE = 100;
// Sets sent at once while applying to many accounts: enough to keep the
// server's workers busy, few enough to leave it room for others.
const PARALLEL_SETS = 4;
const NEAR_PERCENT = 90;
const REFUSED = "The server refused it: quotas off there, more than the volume takes, or no " +
    "such volume or shared folder.";

// What the table shows now: the query it was asked with and the answer.
let query = null;
let shown = null;
let selected = new Set();
let selectedKind = "user";
let volumes = [];
let busy = false;
let openAccount = () => {};
let loaded = false;

export function initOverviewView(options) {
    openAccount = options.openAccount || openAccount;
    form.addEventListener("submit", (event) => {
        event.preventDefault();
        load({ ...formQuery(), page: 1 });
    });
    previousButton.addEventListener("click", () => load({ ...query, page: query.page - 1 }));
    nextButton.addEventListener("click", () => load({ ...query, page: query.page + 1 }));
    csvButton.addEventListener("click", downloadCsv);
    bulkSelectAll.addEventListener("click", selectEveryMatching);
    bulkClear.addEventListener("click", () => {
        selected = new Set();
        render();
    });
    bulkQuota.addEventListener("input", updateBulk);
    // Enter moves on to the button; only the button applies, to every
    // selected account.
    bulkQuota.addEventListener("keydown", (event) => {
        if (event.key === "Enter") {
            event.preventDefault();
            bulkApply.focus();
        }
    });
    bulkTarget.addEventListener("change", updateBulk);
    bulkForm.addEventListener("submit", (event) => {
        event.preventDefault();
        applyToSelected();
    });
}

// Called when the view is shown: the first time it loads at once.
export function shownView() {
    if (!loaded) {
        loaded = true;
        load({ ...formQuery(), page: 1 });
    }
}

// [{mount_path, mounted, quota, kind}] from /host/volumes.
export function setVolumes(list) {
    volumes = list;
    const chosen = volumeSelect.value;
    volumeSelect.replaceChildren(el("option", { value: "" }, "Every volume"),
        ...list.map((volume) => el("option", { value: volume.mount_path }, volume.mount_path)));
    volumeSelect.value = chosen;
    fillTargets();
}

function formQuery() {
    return {
        kind: form.elements["overview-kind"].value === "group" ? "group" : "user",
        volume: volumeSelect.value,
        over: filterSelect.value,
        sort: sortSelect.value === "percent" ? "percent" : "account",
    };
}

function reportPath(q, page, size) {
    const fields = new URLSearchParams({ subject_type: q.kind, sort: q.sort, page: String(page),
        page_size: String(size) });
    if (q.volume) {
        fields.set("volume", q.volume);
    }
    if (q.over) {
        fields.set("over", q.over);
    }
    return `/host/report?${fields}`;
}

function errorText(error) {
    return error instanceof ApiError ? error.message : `Something went wrong on this page: ${error}`;
}

function setBusy(value) {
    // Show stays enabled: a query asked for meanwhile runs next.
    busy = value;
    table.setAttribute("aria-busy", value ? "true" : "false");
    updatePager();
    updateBulk();
}

// A query asked for while another runs; the latest one wins.
let pendingQuery = null;

async function load(q) {
    if (busy) {
        pendingQuery = q;
        return;
    }
    setBusy(true);
    clearMessage(message);
    try {
        const data = await getHost(reportPath(q, q.page, PAGE_SIZE));
        if (!data || !Array.isArray(data.rows) || !data.totals) {
            throw new ApiError("The server's answer holds no report.");
        }
        if (selectedKind !== q.kind) {
            selected = new Set();
            selectedKind = q.kind;
        }
        query = q;
        shown = data;
        render();
    } catch (error) {
        showMessage(message, "error", errorText(error));
    } finally {
        const next = pendingQuery;
        pendingQuery = null;
        if (next) {
            busy = false;
            load(next);
        } else {
            setBusy(false);
        }
    }
}

function number(value) {
    return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

function percentText(percent) {
    return `${Math.floor(percent)}%`;
}

function targetOf(row) {
    return row.share !== undefined ? `share:${row.share}` : `volume:${row.volume}`;
}

function targetCell(row) {
    if (row.share !== undefined) {
        return [String(row.share), el("span", { className: "description" },
            `shared folder on ${row.volume}`)];
    }
    return String(row.volume);
}

// One column: its heading, and its cell for a row.
function columns(user) {
    const cells = [
        { head: user ? "User" : "Group", cell: (row) => el("th", { scope: "row" },
            el("a", { href: "#account", className: "account-link",
                onclick: (event) => {
                    event.preventDefault();
                    openAccount(query.kind, String(row.account));
                } }, String(row.account))) },
        { head: "Volume or shared folder", cell: (row) => el("td", {}, targetCell(row)) },
        { head: "Quota", cell: (row) => figure(row, formatQuota(number(row.quota))) },
    ];
    if (user) {
        cells.push(
            { head: "Used", cell: (row) => figure(row, formatSize(number(row.used))) },
            { head: "Group limit", cell: (row) => figure(row, formatQuota(number(row.group_limit))) },
            { head: "Limit that applies", cell: (row) => figure(row, formatQuota(number(row.binding_limit)),
                row.limited_by === "group" ? el("span", { className: "badge group" }, "group") : null) },
            { head: "Used %", cell: (row) => el("td", { className: "number" }, usedPercent(row)) });
    }
    cells.push({ head: "State", cell: (row) => el("td", { className: "state" }, stateBadge(row.state)) });
    return cells;
}

function figure(row, text, extra = null) {
    return el("td", { className: "number" },
        row.state === "not_mounted" ? unknownFigure() : [text, extra ? " " : "", extra]);
}

function usedPercent(row) {
    if (typeof row.percent !== "number") {
        return "";
    }
    const badge = row.percent >= 100
        ? el("span", { className: "badge over" }, "Over quota")
        : row.percent >= NEAR_PERCENT ? el("span", { className: "badge near" }, "Near quota") : null;
    return [percentText(row.percent), badge ? " " : "", badge];
}

function render() {
    if (!shown) {
        return;
    }
    const user = query.kind === "user";
    const cols = columns(user);
    const all = el("input", { type: "checkbox", id: "overview-select-shown",
        "aria-label": "Select every account on this page" });
    const pageAccounts = [...new Set(shown.rows.map((row) => String(row.account)))];
    all.checked = pageAccounts.length > 0 && pageAccounts.every((name) => selected.has(name));
    all.addEventListener("change", () => {
        for (const name of pageAccounts) {
            if (all.checked) {
                selected.add(name);
            } else {
                selected.delete(name);
            }
        }
        render();
    });
    table.tHead.replaceChildren(el("tr", {}, el("th", { scope: "col", className: "select" }, all),
        cols.map((col) => el("th", { scope: "col" }, col.head))));
    const body = el("tbody");
    for (const row of shown.rows) {
        const name = String(row.account);
        const box = el("input", { type: "checkbox", className: "select-account", value: name,
            "aria-label": `Select ${name}` });
        box.checked = selected.has(name);
        box.addEventListener("change", () => {
            if (box.checked) {
                selected.add(name);
            } else {
                selected.delete(name);
            }
            render();
        });
        const cells = cols.map((col) => {
            const cell = col.cell(row);
            cell.dataset.label = col.head;
            return cell;
        });
        const classes = [typeof row.percent === "number" && row.percent >= 100 ? "over" : "",
            typeof row.percent === "number" && row.percent >= NEAR_PERCENT ? "near" : "",
            row.state === "not_mounted" ? "unmounted" : ""].filter(Boolean).join(" ");
        body.appendChild(el("tr", { className: classes || null,
            dataset: { account: name, key: targetOf(row) } },
            el("td", { className: "select" }, box), cells));
    }
    if (shown.rows.length === 0) {
        body.appendChild(el("tr", {}, el("td", { colspan: cols.length + 1 },
            query.over ? `No account is at ${query.over}% of its limit or above.` : "No account to show.")));
    }
    for (const old of [...table.tBodies]) {
        old.remove();
    }
    table.appendChild(body);
    caption.textContent = `${user ? "Users" : "Groups"}${query.volume ? ` on ${query.volume}` : ""}` +
        (query.over ? `, at ${query.over}% of their limit or above` : "");
    const totals = shown.totals;
    const accounts = Number(totals.matching_accounts) || 0;
    const rows = Number(totals.rows) || 0;
    const parts = [`${rows} ${rows === 1 ? "row" : "rows"} of ${accounts} ${accounts === 1 ? "account" : "accounts"}`];
    if (user) {
        parts.push(`${Number(totals.over_quota) || 0} over quota`);
    }
    if (Array.isArray(totals.failed) && totals.failed.length) {
        parts.push(`the quotas of ${totals.failed.length} could not be read (${totals.failed.slice(0, 5).join(", ")})`);
    }
    summary.textContent = parts.join("; ") + ".";
    result.hidden = false;
    fillTargets();
    updatePager();
    updateBulk();
}

function updatePager() {
    const page = shown ? Number(shown.page) || 1 : 1;
    const pages = shown ? Number(shown.pages) || 1 : 1;
    pageText.textContent = `Page ${page} of ${pages}`;
    previousButton.disabled = busy || page <= 1;
    nextButton.disabled = busy || page >= pages;
    csvButton.disabled = busy || !shown || shown.rows.length === 0;
}

// The volumes that take quotas of their own, and the shared folders the
// report has shown.
function fillTargets() {
    const chosen = bulkTarget.value;
    const options = volumes
        .filter((volume) => volume.mounted !== false && volume.quota !== false && volume.kind !== 3)
        .map((volume) => el("option", { value: `volume:${volume.mount_path}` }, volume.mount_path));
    const shares = new Map();
    for (const row of shown ? shown.rows : []) {
        if (row.share !== undefined && !shares.has(row.share)) {
            shares.set(String(row.share), String(row.volume));
        }
    }
    for (const [share, volume] of shares) {
        options.push(el("option", { value: `share:${share}` }, `shared folder ${share} (${volume})`));
    }
    bulkTarget.replaceChildren(...options);
    const preferred = query && query.volume ? `volume:${query.volume}` : "";
    for (const wanted of [chosen, preferred]) {
        if (wanted && options.some((option) => option.value === wanted)) {
            bulkTarget.value = wanted;
            break;
        }
    }
}

function updateBulk() {
    const count = selected.size;
    const typed = bulkQuota.value.trim();
    const parsed = typed === "" ? null : parseQuota(typed);
    const error = parsed && parsed.error ? parsed.error : "";
    bulkError.textContent = error;
    bulkError.hidden = !error;
    bulkQuota.setAttribute("aria-invalid", error ? "true" : "false");
    if (!busy) {
        bulkCount.textContent = count === 0 ? "None selected."
            : count === 1 ? "1 account selected." : `${count} accounts selected.`;
    }
    bulkApply.disabled = busy || count === 0 || !parsed || Boolean(error) || !bulkTarget.value;
    bulkApply.textContent = count > 0 && parsed && !error
        ? `Set ${formatQuota(parsed.mb)} for ${count === 1 ? "1 account" : `${count} accounts`}`
        : "Apply to the selected accounts";
    bulkSelectAll.disabled = busy || !shown;
    bulkClear.disabled = busy || count === 0;
}

// Every account of the current filter, across its pages.
async function selectEveryMatching() {
    if (!query || busy) {
        return;
    }
    setBusy(true);
    try {
        for (let page = 1; ; ++page) {
            const data = await getHost(reportPath(query, page, 1000));
            for (const row of data.rows || []) {
                selected.add(String(row.account));
            }
            if (page >= (Number(data.pages) || 1)) {
                break;
            }
        }
    } catch (error) {
        showMessage(bulkMessage, "error", errorText(error));
    } finally {
        setBusy(false);
        render();
    }
}

function targetWords(key) {
    const colon = key.indexOf(":");
    return key.slice(0, colon) === "share" ? `shared folder “${key.slice(colon + 1)}”` : key.slice(colon + 1);
}

async function applyToSelected() {
    const parsed = parseQuota(bulkQuota.value);
    const key = bulkTarget.value;
    if (busy || parsed.error || !key || selected.size === 0) {
        return;
    }
    const colon = key.indexOf(":");
    const element = { [key.slice(0, colon)]: key.slice(colon + 1), quota: parsed.mb };
    const listKey = query.kind === "group" ? "group_quota" : "user_quota";
    const names = [...selected].sort();
    const failures = [];
    let done = 0;
    setBusy(true);
    clearMessage(bulkMessage);
    const progress = () => {
        bulkCount.textContent = `Applying… ${done} of ${names.length}`;
    };
    progress();
    let next = 0;
    const worker = async () => {
        while (next < names.length) {
            const name = names[next++];
            try {
                // The module answers 5401 when the one element failed.
                const data = await callQuota("set", { name, [listKey]: [element] }, { 5401: REFUSED });
                if (data && Array.isArray(data.fail) && data.fail.length) {
                    failures.push({ name, reason: REFUSED });
                }
            } catch (error) {
                failures.push({ name, reason: errorText(error) });
            }
            ++done;
            progress();
        }
    };
    await Promise.all(Array.from({ length: Math.min(PARALLEL_SETS, names.length) }, worker));
    setBusy(false);
    failures.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    const what = `${formatQuota(parsed.mb)} on ${targetWords(key)}`;
    if (failures.length === 0) {
        showMessage(bulkMessage, "ok", `${what} was set for ${names.length === 1 ? "the account" : `all ${names.length} accounts`}.`);
    } else {
        showMessage(bulkMessage, failures.length === names.length ? "error" : "warning",
            el("p", {}, `${what} was set for ${names.length - failures.length} of ${names.length} accounts. Not set for:`),
            el("ul", { className: "failed-accounts" },
                failures.map((failure) => el("li", {}, el("strong", {}, failure.name), ": ", failure.reason))));
    }
    // The ones that failed stay chosen for another try.
    selected = new Set(failures.map((failure) => failure.name));
    await load(query);
}

function csvCell(value) {
    const text = value === null || value === undefined ? "" : String(value);
    return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

// The rows on view, as the command line's --csv gives them.
export function shownCsv() {
    const lines = ["account,volume,share,quota_mb,used_mb,group_limit_mb,binding_limit_mb,limited_by,percent_used,state"];
    for (const row of shown ? shown.rows : []) {
        lines.push([row.account, row.volume, row.share, row.quota, row.used, row.group_limit,
            row.binding_limit, row.limited_by,
            typeof row.percent === "number" ? Math.round(row.percent * 10) / 10 : "", row.state]
            .map(csvCell).join(","));
    }
    return lines.join("\r\n") + "\r\n";
}

function downloadCsv() {
    const url = URL.createObjectURL(new Blob([shownCsv()], { type: "text/csv" }));
    const link = el("a", { href: url, download: `quota-report-${query.kind}s-page-${shown.page}.csv` });
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 0);
}

