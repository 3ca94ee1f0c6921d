// Fixture application: proves that module scripts and style sheets load.
document.getElementById('root').textContent = 'Quillora';
document.body.classList.add('ready');
