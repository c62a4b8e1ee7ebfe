// Start-up routing: from the stored user record alone, sends a signed-in user
// from the sign-in page to the remote dashboard, and a user without a record
// from the dashboard page back to the sign-in page.
(function () {
    const REMOTE_DASHBOARD_URL = '__MIREVANE_SERVICE_ORIGIN__/admin/user_dashboard.php';
    const LOGIN_PAGE_URL = 'index.html';

    const API_WAIT_MS = 50;
    const FORM_WAIT_CAP_MS = 10000;

    function pageKind() {
        const path = window.location.pathname || '';
        if (path === '' || path.endsWith('/') || path.endsWith('index.html')) {
            return 'login';
        }
        if (path.includes('dashboard.html')) {
            return 'dashboard';
        }
        return 'other';
    }

    // The window was sent back here because the console could not be loaded
    // (see index.html): only the status gate's success may send it there
    // again, never a timer, or the two would take turns for ever.
    function cameBackUnreachable() {
        return new URLSearchParams(window.location.search).get('service') === 'unreachable';
    }

    function isLoginFormShown() {
        const loginContainer = document.getElementById('loginContainer');
        return Boolean(loginContainer) && loginContainer.style.display !== 'none';
    }

    async function checkLoginStatus(kind) {
        try {
            const user = await api.checkAuth();
            if (user) {
                console.log('应用启动：检测到已登录用户', user);
                if (kind === 'login') {
                    console.log('已登录，从登录页跳转到远程管理后台');
                    window.location.replace(REMOTE_DASHBOARD_URL);
                }
            } else {
                console.log('应用启动：未检测到登录信息');
                if (kind === 'dashboard') {
                    console.log('未登录，从 dashboard 跳转到登录页');
                    window.location.replace(LOGIN_PAGE_URL);
                }
            }
        } catch (error) {
            console.error('检查登录状态失败:', error);
            if (kind === 'dashboard') {
                window.location.replace(LOGIN_PAGE_URL);
            }
        }
    }

    // The status gate decides when the form shows; the check waits for it, but
    // not forever (unless the console was unreachable), and runs exactly once
    // either way. The gate shows the form through its inline style, which an
    // observer sees as it changes: a page waiting behind the maintenance notice,
    // perhaps for hours in the tray, runs nothing meanwhile.
    function checkWhenFormShown(kind) {
        if (isLoginFormShown()) {
            checkLoginStatus(kind);
            return;
        }

        let capTimer = null;
        let finished = false;
        const formWatch = new MutationObserver(function () {
            if (isLoginFormShown()) {
                finish();
            }
        });
        function finish() {
            if (finished) {
                return;
            }
            finished = true;
            formWatch.disconnect();
            clearTimeout(capTimer);
            checkLoginStatus(kind);
        }
        formWatch.observe(document.documentElement, {
            subtree: true, childList: true, attributes: true, attributeFilter: ['style'],
        });
        if (!cameBackUnreachable()) {
            capTimer = setTimeout(finish, FORM_WAIT_CAP_MS);
        }
    }

    function initApp() {
        if (typeof api === 'undefined') {
            setTimeout(initApp, API_WAIT_MS);
            return;
        }

        const kind = pageKind();
        if (kind === 'login') {
            checkWhenFormShown(kind);
        } else if (kind === 'dashboard') {
            checkLoginStatus(kind);
        }
    }

    initApp();
})();
