// Entry of the quota page: switches the views, loads what they share (the
// accounts, the volumes' states, the served methods) and shows the last API
// request for anyone writing their own client.

import {
    ApiError, getHost, hasToken, onRequest, onUnauthorized, setToken, signOut, takeTokenFromAddress,
} from "./api.js";
import { initAccountView, setAccountNames, setVolumeStates as setAccountVolumes, showAccount } from "./account.js";
import { initEventsView, refresh as refreshEvents, setAccountNames as setEventAccounts, setVolumePaths } from "./events.js";
import { initOverviewView, setVolumes as setOverviewVolumes, shownView as overviewShown } from "./overview.js";
import { initGroupsView, setGroupNames, setVolumeStates as setGroupVolumes } from "./groups.js";
import { el, showMessage } from "./dom.js";

const VIEWS = ["overview", "account", "groups", "events"];
const pageMessage = document.getElementById("page-message");
const apiLast = document.getElementById("api-last");
const apiMethods = document.getElementById("api-methods");
let eventsShown = false;

function route() {
    const wanted = location.hash.slice(1);
    const view = VIEWS.includes(wanted) ? wanted : "account";
    for (const name of VIEWS) {
        document.getElementById(`view-${name}`).hidden = name !== view;
    }
    for (const link of document.querySelectorAll("nav a[data-view]")) {
        if (link.dataset.view === view) {
            link.setAttribute("aria-current", "page");
        } else {
            link.removeAttribute("aria-current");
        }
    }
    if (view === "events") {
        eventsShown = true;
        refreshEvents();
    }
    if (view === "overview") {
        overviewShown();
    }
}

function names(list) {
    if (!Array.isArray(list)) {
        return [];
    }
    return list
        .map((item) => (typeof item === "string" ? item : item && item.name))
        .filter((name) => typeof name === "string" && name !== "")
        .sort((a, b) => a.localeCompare(b));
}

// Problems of the start that every view shares, such as a missing token, go
// to the top of the page; a missing list only changes a hint.
function startProblem(error) {
    if (error instanceof ApiError && error.status !== 404) {
        showMessage(pageMessage, "error", error.message);
        return true;
    }
    return false;
}

async function loadAccounts() {
    try {
        const data = await getHost("/host/accounts");
        setAccountNames(names(data && data.users), names(data && data.groups));
        setGroupNames(names(data && data.groups));
        setEventAccounts([...names(data && data.users), ...names(data && data.groups)]);
    } catch (error) {
        if (!startProblem(error)) {
            document.getElementById("account-name-hint").textContent =
                "Type a name; the server offers no list of accounts.";
        }
    }
}

// Where the host tells which volumes are mounted and take quotas, the views
// mark the others; the quota API itself reports an unmounted volume only with
// zeros.
async function loadVolumeStates() {
    try {
        const data = await getHost("/host/volumes");
        const states = new Map();
        const list = (data && Array.isArray(data.volumes) ? data.volumes : [])
            .filter((volume) => volume && typeof volume.mount_path === "string");
        for (const volume of list) {
            states.set(volume.mount_path, { mounted: volume.mounted, quota: volume.quota });
        }
        setAccountVolumes(states);
        setGroupVolumes(states);
        setOverviewVolumes(list);
        setVolumePaths(list.map((volume) => volume.mount_path));
    } catch (error) {
        startProblem(error);
    }
}

async function loadMethods() {
    try {
        const data = await getHost("/api");
        const methods = data && Array.isArray(data.methods) ? data.methods : [];
        apiMethods.replaceChildren(...methods.map((method) =>
            el("li", {}, el("code", {}, `GET|POST ${method.path}`))));
    } catch (error) {
        apiMethods.replaceChildren(el("li", {}, "The server did not list its methods."));
    }
}

// The last few requests, newest first: an apply is followed at once by the
// reload of its rows.
const shownRequests = [];
const REQUESTS_SHOWN = 4;

function showRequest({ method, path, body }) {
    let text = `${method} ${path}`;
    if (body) {
        try {
            text += `\nContent-Type: application/json\n\n${JSON.stringify(JSON.parse(body), null, 2)}`;
        } catch {
            text += `\n\n${body}`;
        }
    }
    shownRequests.unshift(text);
    shownRequests.length = Math.min(shownRequests.length, REQUESTS_SHOWN);
    apiLast.textContent = shownRequests.join("\n\n");
}

// Sign-in: without a token the page shows only how to get one; a 401 later
// (a token gone or changed) offers it above the view, whose edits are kept.
const signIn = document.getElementById("signin");
const signInMessage = document.getElementById("signin-message");
const signOutButton = document.getElementById("sign-out");

function showSignIn(only) {
    signIn.hidden = false;
    signOutButton.hidden = true;
    if (only) {
        for (const name of VIEWS) {
            document.getElementById(`view-${name}`).hidden = true;
        }
        document.querySelector("header nav").hidden = true;
    }
}

document.getElementById("signin-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const field = document.getElementById("signin-token");
    if (!setToken(field.value)) {
        showMessage(signInMessage, "error",
            "That is not an access token: it is 32 to 128 letters, digits and -._~.");
        return;
    }
    field.value = "";
    location.reload();
});

signOutButton.addEventListener("click", () => {
    signOut();
    location.reload();
});

function startViews() {
    onUnauthorized(() => showSignIn(false));
    initAccountView({
        onApplied: () => {
            if (eventsShown) {
                refreshEvents();
            }
        },
    });
    initGroupsView();
    initOverviewView({
        openAccount: (kind, name) => {
            if (showAccount(kind, name)) {
                location.hash = "#account";
            }
        },
    });
    initEventsView();
    window.addEventListener("hashchange", route);
    route();
    loadAccounts();
    loadVolumeStates();
    loadMethods();
}

async function start() {
    takeTokenFromAddress();
    onRequest(showRequest);
    signOutButton.hidden = !hasToken();
    if (!hasToken()) {
        // A server without token answers; one with a token refuses.
        try {
            await getHost("/api");
        } catch (error) {
            if (error instanceof ApiError && error.status === 401) {
                showSignIn(true);
                return;
            }
        }
    }
    startViews();
}

start();
