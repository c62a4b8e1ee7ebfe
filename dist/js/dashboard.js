// Page module of dashboard.html: confirms the stored sign-in, shows the user's
// name, and hands the window over to the remote dashboard.
(function () {
    const REMOTE_DASHBOARD_URL = '__MIREVANE_SERVICE_ORIGIN__/admin/user_dashboard.php';
    const LOGIN_PAGE_URL = 'index.html';

    function displayName(user) {
        return user.contact_name || user.email || '用户';
    }

    async function storedUser() {
        try {
            return await api.checkAuth();
        } catch (error) {
            console.error('检查登录状态失败:', error);
            return null;
        }
    }

    function forgetStoredUser() {
        try {
            localStorage.removeItem('mirevane_user');
        } catch (error) {
            // Storage refuses access altogether; there is nothing to remove.
        }
    }

    document.addEventListener('DOMContentLoaded', async function () {
        const user = await storedUser();

        if (!user) {
            console.log('未检测到登录信息，跳转到登录页');
            forgetStoredUser();
            window.location.href = LOGIN_PAGE_URL;
            return;
        }

        console.log('已登录用户:', user);
        const userName = document.getElementById('userName');
        if (userName) {
            userName.textContent = displayName(user);
        }

        // A top-level navigation rather than the frame: the console's pages must
        // not depend on the service's cookies reaching a third-party frame.
        console.log('检测到已登录，直接跳转到远程管理后台（避免 iframe Cookie 问题）');
        window.location.replace(REMOTE_DASHBOARD_URL);
    });
})();
