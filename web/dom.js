// Small helpers for building the page's markup. Text always goes in as text
// nodes: names and descriptions come from the server and may hold anything.

export function el(tag, attributes = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
        if (value === false || value === null || value === undefined) {
            continue;
        }
        if (name === "className") {
            node.className = value;
        } else if (name === "dataset") {
            Object.assign(node.dataset, value);
        } else if (name.startsWith("on") && typeof value === "function") {
            node.addEventListener(name.slice(2), value);
        } else if (value === true) {
            node.setAttribute(name, "");
        } else {
            node.setAttribute(name, String(value));
        }
    }
    append(node, children);
    return node;
}

function append(node, children) {
    for (const child of children) {
        if (child === null || child === undefined || child === false) {
            continue;
        }
        if (Array.isArray(child)) {
            append(node, child);
        } else if (child instanceof Node) {
            node.appendChild(child);
        } else {
            node.appendChild(document.createTextNode(String(child)));
        }
    }
}

// Shows a message in one of the page's message areas; kind is "error",
// "warning", "ok" or "" and content a text, a node or a list of them. An empty
// content hides the area.
export function showMessage(area, kind, ...content) {
    area.replaceChildren();
    area.className = "message" + (kind ? ` ${kind}` : "");
    const empty = content.length === 0 || (content.length === 1 && content[0] === "");
    area.hidden = empty;
    if (!empty) {
        append(area, content);
    }
}

export function clearMessage(area) {
    showMessage(area, "");
}
