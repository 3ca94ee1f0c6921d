// Fixture widget script: a classic script that marks the page as started.
document.documentElement.dataset.widget = 'ready';
