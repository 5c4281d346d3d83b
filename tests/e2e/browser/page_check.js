// Injected into a copy of a dravlik-report page: reads what a person sees (computed colours,
// laid-out labels, the tables' text) and writes the problems it finds, as JSON, into
// <pre id="page-check"> for the test to read from the DOM Chromium dumps.
(function () {
  const problems = [];
  const seen = {legends: 0, cells: 0, ticks: 0, tables: 0, counts: 0};
  const fill = (e) => getComputedStyle(e).fill;
  const background = (e) => getComputedStyle(e).backgroundColor;

  // Every legend colour is used by a cell, every cell colour is in the legend.
  function sameColours(what, cells, swatches) {
    const used = new Set(cells.map(fill));
    const shown = new Set(swatches.map(background));
    seen.legends += 1;
    seen.cells += cells.length;
    for (const c of shown) if (!used.has(c)) problems.push(what + ": legend colour " + c + " is used by no cell");
    for (const c of used) if (!shown.has(c)) problems.push(what + ": cell colour " + c + " has no legend entry");
  }
  const strip = document.querySelector('svg.strip');
  if (strip) {
    sameColours('availability strip', [...strip.querySelectorAll('rect.cell')],
                [...document.querySelectorAll('.legend.share .swatch')]);
    const latency = document.querySelector('svg.latency');
    const legend = latency.nextElementSibling;
    sameColours('failures by stage', [...latency.querySelectorAll('rect.fail')],
                [...legend.querySelectorAll('.swatch')]);
  }
  const fleet = document.querySelector('svg.fleet');
  if (fleet) {
    sameColours('fleet strips', [...fleet.querySelectorAll('rect.cell')],
                [...document.querySelectorAll('.legend.share .swatch')]);
  }

  // Axis labels: unique, on the multiples of one round step, one step apart, not overlapping.
  const steps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200];
  function seconds(label) {
    let m;
    if ((m = /^(\d{4})-(\d\d)-(\d\d)$/.exec(label))) return Date.UTC(+m[1], m[2] - 1, +m[3]) / 1000;
    if ((m = /^(\d\d)-(\d\d) (\d\d):(\d\d)$/.exec(label))) return Date.UTC(2001, m[1] - 1, +m[2], +m[3], +m[4]) / 1000;
    if ((m = /^(\d\d):(\d\d):(\d\d)$/.exec(label))) return m[1] * 3600 + m[2] * 60 + +m[3];
    if ((m = /^(\d\d):(\d\d)$/.exec(label))) return m[1] * 3600 + m[2] * 60;
    return NaN;
  }
  for (const svg of document.querySelectorAll('svg')) {
    const ticks = [...svg.querySelectorAll('text.tick')];
    if (ticks.length === 0) continue;
    const labels = ticks.map((t) => t.textContent);
    seen.ticks += ticks.length;
    const what = 'axis of svg.' + svg.getAttribute('class');
    if (new Set(labels).size !== labels.length) problems.push(what + ": labels repeat: " + labels.join(' | '));
    const t = labels.map(seconds);
    if (t.some(isNaN)) { problems.push(what + ": a label is not a time: " + labels.join(' | ')); continue; }
    if (t.length >= 2) {
      const step = t[1] - t[0];
      const round = steps.includes(step) || (step > 0 && step % 86400 === 0);
      if (!round) problems.push(what + ": step of " + step + " s is not a round one: " + labels.join(' | '));
      for (let i = 1; i < t.length; ++i) {
        if (t[i] - t[i - 1] !== step) problems.push(what + ": uneven steps: " + labels.join(' | '));
      }
      if (round && step < 86400 && t.some((x) => x % step !== 0)) {
        problems.push(what + ": a label off the step's multiples: " + labels.join(' | '));
      }
    }
    const box = svg.getBoundingClientRect();
    const boxes = ticks.map((e) => e.getBoundingClientRect());
    boxes.forEach((b, i) => {
      if (b.width === 0 || b.left < box.left - 0.5 || b.right > box.right + 0.5) {
        problems.push(what + ": label " + labels[i] + " is not wholly inside the chart");
      }
      if (i > 0 && b.left < boxes[i - 1].right) problems.push(what + ": labels " + labels[i - 1] + " and " + labels[i] + " overlap");
    });
  }

  // No column empty in every row.
  for (const table of document.querySelectorAll('table')) {
    const rows = [...table.querySelectorAll('tr')].slice(1);
    if (rows.length === 0) continue;
    seen.tables += 1;
    const heads = [...table.querySelectorAll('tr')[0].children];
    heads.forEach((h, i) => {
      const full = rows.some((r) => r.children[i] && (r.children[i].innerText.trim() !== '' || r.children[i].querySelector('div[style]')));
      if (!full) problems.push('table.' + table.className + ': column ' + (h.innerText || i) + ' is empty in every row');
    });
  }

  // The counts agree between sections.
  const number = (s) => +s.replace(/[^0-9]/g, '');
  function agree(what, a, b) {
    seen.counts += 1;
    if (a !== b) problems.push(what + ": " + a + " and " + b);
  }
  const sum = (list, attr) => list.reduce((n, e) => n + number(e.getAttribute(attr)), 0);
  const tiles = [...document.querySelectorAll('.tile')].map((t) => t.innerText);
  const probesTile = tiles.find((t) => /availability, \d+ of \d+ probes/.test(t));
  if (probesTile) {
    const [, ok, all] = /availability, (\d+) of (\d+) probes/.exec(probesTile).map(Number);
    const cells = [...document.querySelectorAll('rect.cell[data-ok]')];
    agree('successes in the tile and the cells', ok, sum(cells, 'data-ok'));
    agree('finished probes in the tile and the cells', all, sum(cells, 'data-ok') + sum(cells, 'data-failed'));
    if (fleet) {
      const machines = [...document.querySelectorAll('table.machines tr')].slice(1);
      agree('finished probes in the tile and the machines table', all, machines.reduce((n, r) => n + number(r.children[2].innerText), 0));
    }
  }
  for (const h of document.querySelectorAll('h2')) {
    const m = /^(Failures by stage|Outages|Not monitored) \((\d+)\)/.exec(h.innerText);
    if (!m) continue;
    const n = +m[2];
    let next = h.nextElementSibling;
    if (next && next.tagName === 'P' && m[1] === 'Not monitored') next = next.nextElementSibling;
    const rows = next && next.tagName === 'TABLE' ? [...next.querySelectorAll('tr')].slice(1) : [];
    if (m[1] === 'Failures by stage') {
      agree('failures in the heading and the stage table', n, rows.reduce((k, r) => k + number(r.children[1].innerText), 0));
      agree('failures in the heading and the cells', n, sum([...document.querySelectorAll('svg.strip rect.cell')], 'data-failed'));
    } else {
      agree(m[1] + ' in the heading and the table', n, rows.length);
    }
  }
  const out = document.createElement('pre');
  out.id = 'page-check';
  out.textContent = JSON.stringify({problems, seen});
  document.body.appendChild(out);
})();
