// Tells the test server what a person would have seen the site receive.
function record(kind, data) {
  return fetch('/record/' + kind, { method: 'POST', body: JSON.stringify(data || {}) });
}

// After a bid is received, shows the outcome the test asked for in data-outcome.
function showBidOutcome(form) {
  const outcome = document.body.dataset.outcome;
  const box = document.getElementById('outcome');
  if (outcome === 'indicator') box.innerHTML = '<div>Bid placed</div>';
  if (outcome === 'indicator_longer') box.innerHTML = '<div>Bid placed on hold until review</div>';
  if (outcome === 'form_gone') form.remove();
  if (outcome === 'edit') box.innerHTML = '<button type="button">Edit your bid</button>';
  if (outcome === 'error') box.innerHTML = '<div class="alert-danger">  Your bid is below the minimum  </div>';
  if (outcome === 'error_empty_first')
    box.innerHTML = '<div class="error-message"> </div><div class="alert-danger">Your bid is below the minimum</div>';
  if (outcome === 'payment') location.href = '/payment/' + document.body.dataset.project;
}

function selectedUpgrades() {
  return Array.from(document.querySelectorAll('.selected')).map((e) => e.dataset.upgrade);
}
